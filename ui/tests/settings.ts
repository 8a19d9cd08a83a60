// The settings the unit tests run with: the build settings with the maker's addresses of
// tests/settings.json (names that resolve nowhere; the tests answer them or refuse them).
import base from '../../config/settings.json';
import addresses from './settings.json';

export default { ...base, ...addresses };

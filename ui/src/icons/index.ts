import { addCollection } from '@iconify/vue/offline';
import sets from 'virtual:orvalis-icons';

export { Icon } from '@iconify/vue/offline';

for (const set of sets) addCollection(set);

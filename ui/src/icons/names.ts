// Every icon the interface draws, as "prefix:name". The build bundles exactly these; add a name
// here before using it in a component (the build fails on a name the icon set lacks).
export const ICON_NAMES = [
  'octicon:trashcan-16',
  'octicon:copy-16',
  'octicon:check-16',
  'octicon:sync-16',
  'octicon:info-16',
  'octicon:dash-16',
  'octicon:screen-full-16',
  'octicon:x-16',
  'octicon:home-16',
  'octicon:gear-16',
  'octicon:question-16',
  'octicon:chevron-down-16',
  'octicon:chevron-right-16',
  'octicon:heart-fill-16',
  'octicon:link-external-16',
  'ant-design:android-filled',
  'ant-design:apple-filled',
  'ant-design:loading-outlined',
] as const;

// The feed kind of each report tool, so that the report page keeps every tab's entries growing.
import type { FeedKind } from './feed';
import type { ToolId } from './registry';
import { firebaseFeed } from './firebase/entries';
import { uaFeed } from './ga3/entries';
import { snowplowFeed } from './snowplow/entries';
import { adobeFeed } from './adobe/entries';

export function toolFeed(tool: ToolId, platform: string): FeedKind<unknown> | null {
  switch (tool) {
    case 'firebase':
      return firebaseFeed(platform);
    case 'ga3':
      return uaFeed;
    case 'snowplow':
      return snowplowFeed;
    case 'adobeanalytics':
      return adobeFeed;
    default:
      return null;
  }
}

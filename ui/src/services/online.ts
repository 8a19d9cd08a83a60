import { ofetch } from 'ofetch';

export const DEFAULT_OFFLINE_REASON =
  "It looks like your internet has taken a coffee break, or maybe the servers decided it's nap time!";

// A hanging network must not hold the "Try Again" button on its spinner for ever.
export const ONLINE_CHECK_TIMEOUT_MS = 10_000;

export interface OnlineResult {
  is_online: boolean;
  reason: string;
  reload: boolean;
}

/**
 * Asks the maker's service whether the application may run. Never rejects: a failed request,
 * an error status, a body that is not JSON or no answer within the time limit count as offline
 * with the default reason. Without a service address there is no one to ask: online.
 */
export async function check_online(apiEndpoint: string, mid: string | null | undefined, version: string): Promise<OnlineResult> {
  if (!apiEndpoint) return { is_online: true, reason: DEFAULT_OFFLINE_REASON, reload: true };
  let answer: { status?: unknown; reason?: unknown; reload?: unknown } | null;
  const abort = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  // The limit covers the whole exchange, body included, whatever the fetch does with the signal.
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      abort.abort();
      reject(new Error('no answer within the time limit'));
    }, ONLINE_CHECK_TIMEOUT_MS);
  });
  const request = ofetch(`${apiEndpoint}/api/ping`, {
    headers: { 'Wemko-Auth': String(mid ?? null), 'Wemko-Version': version },
    responseType: 'text',
    retry: 0,
    signal: abort.signal,
  });
  request.catch(() => {}); // a late failure, after the limit, has no one left to tell
  try {
    const body = await Promise.race([request, late]);
    answer = JSON.parse(body);
  } catch {
    answer = null;
  } finally {
    clearTimeout(timer);
  }
  const ok = answer !== null && typeof answer === 'object';
  return {
    is_online: ok && answer!.status === 'ok',
    reason: ok && typeof answer!.reason === 'string' && answer!.reason !== '' ? answer!.reason : DEFAULT_OFFLINE_REASON,
    reload: ok && answer!.reload !== undefined && answer!.reload !== null ? Boolean(answer!.reload) : true,
  };
}

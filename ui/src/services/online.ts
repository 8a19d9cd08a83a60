import { ofetch } from 'ofetch';

export const DEFAULT_OFFLINE_REASON =
  "It looks like your internet has taken a coffee break, or maybe the servers decided it's nap time!";

export interface OnlineResult {
  is_online: boolean;
  reason: string;
  reload: boolean;
}

/**
 * Asks the maker's service whether the application may run. Never rejects: a failed request,
 * an error status or a body that is not JSON count as offline with the default reason.
 */
export async function check_online(apiEndpoint: string, mid: string | null | undefined, version: string): Promise<OnlineResult> {
  let answer: { status?: unknown; reason?: unknown; reload?: unknown } | null = null;
  try {
    const body = await ofetch(`${apiEndpoint}/api/ping`, {
      headers: { 'Wemko-Auth': String(mid ?? null), 'Wemko-Version': version },
      responseType: 'text',
      retry: 0,
    });
    answer = JSON.parse(body);
  } catch {
    answer = null;
  }
  const ok = answer !== null && typeof answer === 'object';
  return {
    is_online: ok && answer!.status === 'ok',
    reason: ok && typeof answer!.reason === 'string' && answer!.reason !== '' ? answer!.reason : DEFAULT_OFFLINE_REASON,
    reload: ok && answer!.reload !== undefined && answer!.reload !== null ? Boolean(answer!.reload) : true,
  };
}

import { ref, watch, type WatchSource } from 'vue';

/**
 * Auto-follow of a report list: on until the user first picks a row, and while on, every change
 * in the number of rows calls `follow` (which selects the newest one).
 */
export function useAutoFollow(count: WatchSource<number>, follow: () => void) {
  const following = ref(true);
  watch(count, () => {
    if (following.value) follow();
  });
  return {
    following,
    /** A pick by the user: auto-follow stays off for the life of the view. */
    stop(): void {
      following.value = false;
    },
  };
}

/**
 * Selection of a one-level report list. `shown` gives the positions (in build order) of the
 * entries on screen; the view starts on the oldest or the newest of them.
 */
export function useListSelection(shown: () => number[], start: 'oldest' | 'newest') {
  const first = shown();
  const selected = ref<number | null>(first.length === 0 ? null : start === 'oldest' ? first[0] : first[first.length - 1]);
  const auto = useAutoFollow(
    () => shown().length,
    () => (selected.value = shown().at(-1) ?? null),
  );
  return {
    selected,
    following: auto.following,
    select(position: number): void {
      auto.stop();
      selected.value = position;
    },
  };
}

import { nextTick, onBeforeUnmount, ref, watch } from 'vue';

/**
 * How many rows of a long report list are drawn: the newest `page`, and a page more each time
 * the end of the list scrolls into view. Keeps a new hit cheap however many are stored.
 */
export function useRenderWindow(page = 100) {
  const limit = ref(page);
  const sentinel = ref<HTMLElement | null>(null);
  let observer: IntersectionObserver | null = null;

  function observe(): void {
    observer?.disconnect();
    observer = null;
    const el = sentinel.value;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) limit.value += page;
      },
      { root: el.closest('.report-list-scroll'), rootMargin: '600px 0px' },
    );
    observer.observe(el);
  }

  // A fresh observation after each growth: the end may still be in view.
  watch([sentinel, limit], () => nextTick(observe));
  onBeforeUnmount(() => observer?.disconnect());
  return { limit, sentinel };
}

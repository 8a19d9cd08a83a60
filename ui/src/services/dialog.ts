import type { Component } from 'vue';
import { useModal } from 'vue-final-modal';

/**
 * Opens a dialog component in the dialog host of `App`. The dialog closes on a click outside
 * it, on Escape and when it emits "confirm". Resolves once it is shown.
 */
export function openDialog(component: Component, attrs: Record<string, unknown> = {}): Promise<string> {
  const modal = useModal({
    component: component as never,
    attrs: {
      ...attrs,
      onConfirm: () => {
        modal.close();
      },
      onClosed: () => modal.destroy(),
    } as never,
  });
  return modal.open();
}

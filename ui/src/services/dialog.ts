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
      // The dialog host drops a closed dialog itself; dropping it here as well would take the
      // next one along when two dialogs follow each other.
    } as never,
  });
  return modal.open();
}

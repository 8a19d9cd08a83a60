import { toast, type ToastOptions } from 'vue3-toastify';

// Toast texts are always plain text.
export function infoToast(text: string, autoClose: number, options: ToastOptions = {}): void {
  toast.info(text, { autoClose, ...options, dangerouslyHTMLString: false });
}

export function errorToast(text: string, autoClose: number, options: ToastOptions = {}): void {
  toast.error(text, { autoClose, ...options, dangerouslyHTMLString: false });
}

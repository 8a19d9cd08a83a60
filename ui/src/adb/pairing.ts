// Wi-Fi pairing: the password the phone reads from the QR code, and the port the user types.

export const PAIRING_CODE_LENGTH = 10;
const ALPHABET = '0123456789abcdefghijklmnopqrstuvwxyz';

/**
 * The password of one pairing: PAIRING_CODE_LENGTH base-36 characters from the system's secure
 * random source (values at or above the largest multiple of 36 are drawn again, so no character
 * is likelier than another).
 */
export function pairing_code(fill: (bytes: Uint8Array) => Uint8Array = (bytes) => crypto.getRandomValues(bytes)): string {
  let code = '';
  while (code.length < PAIRING_CODE_LENGTH) {
    for (const byte of fill(new Uint8Array(PAIRING_CODE_LENGTH))) {
      if (byte < 252 && code.length < PAIRING_CODE_LENGTH) code += ALPHABET[byte % 36];
    }
  }
  return code;
}

export function pairingQrText(code: string): string {
  return `WIFI:T:ADB;S:Orvalis;P:${code};;`;
}

/** The five port boxes give a port only when together they are exactly five characters. */
export function otpPort(boxes: readonly string[]): string | null {
  const port = boxes.join('');
  return port.length === 5 ? port : null;
}

export type OtpKeyAction =
  | { kind: 'focus'; to: number }
  | { kind: 'set'; value: string; to: number | null }
  | { kind: 'clear' }
  | { kind: 'native' }
  | { kind: 'block' };

const LAST = 4;

/**
 * What a key does in port box `index` (0 to 4) holding `value`: arrows move, Backspace empties
 * or moves back, a digit fills and moves on; in the last box, once filled, keys act normally;
 * anything else is blocked.
 */
export function otpKeyAction(index: number, value: string, key: string, code = ''): OtpKeyAction {
  if (index === LAST && value !== '') return { kind: 'native' };
  if (key === 'ArrowRight') return index < LAST ? { kind: 'focus', to: index + 1 } : { kind: 'block' };
  if (key === 'ArrowLeft') return index > 0 ? { kind: 'focus', to: index - 1 } : { kind: 'block' };
  if (key === 'Backspace') {
    if (value !== '') return { kind: 'clear' };
    return index > 0 ? { kind: 'focus', to: index - 1 } : { kind: 'block' };
  }
  const digit = /^(?:Digit|Numpad)([0-9])$/.exec(code)?.[1] ?? (/^[0-9]$/.test(key) ? key : null);
  if (digit !== null) return { kind: 'set', value: digit, to: index < LAST ? index + 1 : null };
  return { kind: 'block' };
}

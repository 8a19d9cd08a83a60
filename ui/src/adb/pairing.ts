// Wi-Fi pairing: the password the phone reads from the QR code, and the port the user types.

/** Base-36 digits of a number in [1, 2) after the leading "1." and five more digits. */
function piece(random: () => number): string {
  return (1 + random()).toString(36).substring(7);
}

export function pairing_code(random: () => number = Math.random): string {
  return piece(random) + piece(random);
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

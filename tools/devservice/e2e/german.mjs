// A German PC keyboard (T1 layout, 105 keys) as Chromium reports it: each key's `code` (its
// position) and the `key` it produces alone, with Shift and with AltGr. Key events go to the page
// through the DevTools protocol, so `code` and `key` are both exactly as on such a keyboard.

const dead = (mark) => ({ dead: mark });

// [code, alone, with Shift, with AltGr (the legends printed on the key)]
export const keys = [
  ['Backquote', dead('^'), '°'],
  ['Digit1', '1', '!'], ['Digit2', '2', '"', '²'], ['Digit3', '3', '§', '³'],
  ['Digit4', '4', '$'], ['Digit5', '5', '%'], ['Digit6', '6', '&'], ['Digit7', '7', '/', '{'],
  ['Digit8', '8', '(', '['], ['Digit9', '9', ')', ']'], ['Digit0', '0', '=', '}'],
  ['Minus', 'ß', '?', '\\'], ['Equal', dead('´'), dead('`')],
  ['KeyQ', 'q', 'Q', '@'], ['KeyW', 'w', 'W'], ['KeyE', 'e', 'E', '€'], ['KeyR', 'r', 'R'],
  ['KeyT', 't', 'T'], ['KeyY', 'z', 'Z'], ['KeyU', 'u', 'U'], ['KeyI', 'i', 'I'],
  ['KeyO', 'o', 'O'], ['KeyP', 'p', 'P'], ['BracketLeft', 'ü', 'Ü'], ['BracketRight', '+', '*', '~'],
  ['KeyA', 'a', 'A'], ['KeyS', 's', 'S'], ['KeyD', 'd', 'D'], ['KeyF', 'f', 'F'],
  ['KeyG', 'g', 'G'], ['KeyH', 'h', 'H'], ['KeyJ', 'j', 'J'], ['KeyK', 'k', 'K'],
  ['KeyL', 'l', 'L'], ['Semicolon', 'ö', 'Ö'], ['Quote', 'ä', 'Ä'], ['Backslash', '#', "'"],
  ['IntlBackslash', '<', '>', '|'], ['KeyZ', 'y', 'Y'], ['KeyX', 'x', 'X'], ['KeyC', 'c', 'C'],
  ['KeyV', 'v', 'V'], ['KeyB', 'b', 'B'], ['KeyN', 'n', 'N'], ['KeyM', 'm', 'M', 'µ'],
  ['Comma', ',', ';'], ['Period', '.', ':'], ['Slash', '-', '_'],
  ['Space', ' ', ' '],
].map(([code, alone, shift, altGr]) => ({ code, alone, shift, altGr }));

// DevTools modifier bits.
const ALT = 1;
const CTRL = 2;
const SHIFT = 8;

// Strokes: what one row of a test presses, as a list of key presses with their modifiers.
//   { code, key, text, mods: 'shift' | 'altgr' | 'altgr-windows' | undefined }
// AltGr as Chromium on Linux reports it is the right Alt key alone (key "AltGraph"); on Windows
// the same key arrives as left Ctrl followed by right Alt, and the page sees Ctrl and Alt held.
export function stroke(code, key, mods) {
  return { code, key, text: key === 'Dead' ? '' : key, mods };
}

// The strokes that type `text` on a German keyboard, without dead keys; for commands.
export function strokesFor(text) {
  return [...text].map((ch) => {
    if (ch === '\n') return stroke('Enter', 'Enter');
    for (const k of keys) {
      if (k.alone === ch) return stroke(k.code, ch);
      if (k.shift === ch) return stroke(k.code, ch, 'shift');
      if (k.altGr === ch) return stroke(k.code, ch, 'altgr');
    }
    throw new Error(`kein Zeichen der deutschen Tastatur: ${ch}`);
  });
}

// Sends DevTools key events to the focused element of the page behind `cdp`. Events are sent
// without waiting for each one's answer (the browser handles them in order); every public method
// returns once all of them were handled.
export class GermanKeyboard {
  constructor(cdp) { this.cdp = cdp; this.sent = []; }

  event(type, code, key, modifiers, text = '') {
    const p = { type, code, key, modifiers };
    if (type === 'keyDown' && text) Object.assign(p, { text, unmodifiedText: text });
    if (type === 'keyDown' && !text) p.type = 'rawKeyDown';
    if (code === 'Enter') Object.assign(p, { windowsVirtualKeyCode: 13 });
    if (code.endsWith('Right') && /^(Alt|Control|Shift)/.test(code)) p.location = 2;
    if (code.endsWith('Left') && /^(Alt|Control|Shift)/.test(code)) p.location = 1;
    this.sent.push(this.cdp.send('Input.dispatchKeyEvent', p));
  }

  async handled() {
    const sent = this.sent;
    this.sent = [];
    await Promise.all(sent);
  }

  async press(s) {
    this.queue(s);
    await this.handled();
  }

  async pressAll(strokes) {
    for (const s of strokes) this.queue(s);
    await this.handled();
  }

  async type(text) { await this.pressAll(strokesFor(text)); }

  queue({ code, key, text, mods }) {
    const text_ = code === 'Enter' ? '\r' : text;
    switch (mods) {
      case 'shift':
        this.event('keyDown', 'ShiftLeft', 'Shift', SHIFT);
        this.event('keyDown', code, key, SHIFT, text_);
        this.event('keyUp', code, key, SHIFT);
        this.event('keyUp', 'ShiftLeft', 'Shift', 0);
        return;
      case 'altgr':
        this.event('keyDown', 'AltRight', 'AltGraph', 0);
        this.event('keyDown', code, key, 0, text_);
        this.event('keyUp', code, key, 0);
        this.event('keyUp', 'AltRight', 'AltGraph', 0);
        return;
      case 'altgr-windows':
        this.event('keyDown', 'ControlLeft', 'Control', CTRL);
        this.event('keyDown', 'AltRight', 'AltGraph', CTRL | ALT);
        this.event('keyDown', code, key, CTRL | ALT, text_);
        this.event('keyUp', code, key, CTRL | ALT);
        this.event('keyUp', 'ControlLeft', 'Control', ALT);
        this.event('keyUp', 'AltRight', 'AltGraph', 0);
        return;
      case 'ctrl':
        this.event('keyDown', 'ControlLeft', 'Control', CTRL);
        this.event('keyDown', code, key, CTRL);
        this.event('keyUp', code, key, CTRL);
        this.event('keyUp', 'ControlLeft', 'Control', 0);
        return;
      default:
        this.event('keyDown', code, key, 0, text_);
        this.event('keyUp', code, key, 0);
    }
  }
}

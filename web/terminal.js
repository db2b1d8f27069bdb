// The browser caller: an 80 x 25 terminal in the PC's 16 colours, its line a
// WebSocket to the server that served this page. Binary frames both ways:
// the server sends what the screen shows as UTF-8 (the door's code page 437
// translated on the server), the terminal's keys go back as UTF-8. Closing
// the tab closes the socket, which is the caller hanging up.
"use strict";

// The 16 PC text colours, in the ANSI order of the terminal's palette
// (ANSI yellow is the PC's brown).
const PC_COLOURS = {
  black: "#000000", red: "#AA0000", green: "#00AA00", yellow: "#AA5500",
  blue: "#0000AA", magenta: "#AA00AA", cyan: "#00AAAA", white: "#AAAAAA",
  brightBlack: "#555555", brightRed: "#FF5555", brightGreen: "#55FF55", brightYellow: "#FFFF55",
  brightBlue: "#5555FF", brightMagenta: "#FF55FF", brightCyan: "#55FFFF", brightWhite: "#FFFFFF",
  foreground: "#AAAAAA", background: "#000000", cursor: "#AAAAAA", cursorAccent: "#000000",
};

function setStatus(text) {
  document.getElementById("status").textContent = text;
}

function openTerminal() {
  const terminal = new Terminal({
    cols: 80,
    rows: 25,
    theme: PC_COLOURS,
    fontFamily: '"PC Screen", monospace',
    fontSize: 16,
    fontWeightBold: "normal",          // the PC shows intensity as colour, never as a heavier glyph
    drawBoldTextInBrightColors: true,  // SGR 1 is the intensity bit
    minimumContrastRatio: 1,           // colours exactly as the palette says
    scrollback: 0,
    cursorBlink: true,
  });
  terminal.open(document.getElementById("screen"));
  window.tqTerminal = terminal;  // the screen tests read its cells

  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const line = new WebSocket(scheme + "//" + location.host + "/line");
  line.binaryType = "arraybuffer";
  const encoder = new TextEncoder();
  line.onopen = () => {
    setStatus("Connected.");
    terminal.focus();
  };
  line.onmessage = (event) => {
    if (event.data instanceof ArrayBuffer) terminal.write(new Uint8Array(event.data));
  };
  line.onclose = () => {
    window.tqLineClosed = true;
    setStatus("The BBS hung up.");
  };
  terminal.onData((typed) => {
    if (line.readyState === WebSocket.OPEN) line.send(encoder.encode(typed));
  });
}

// The terminal measures its cells with the font, so the font comes first.
document.fonts.load('16px "PC Screen"', "\u2591\u2592\u2593\u2588\u2554").then(openTerminal, openTerminal);

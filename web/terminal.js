// The browser caller: an 80 x 25 terminal in the PC's 16 colours, its line a
// WebSocket to the server that served this page. Binary frames both ways:
// the server sends what the screen shows as UTF-8 (the door's code page 437
// translated on the server), the terminal's keys go back as UTF-8. Closing
// the tab closes the socket, which is the caller hanging up; once the BBS
// has hung up, "Call again" dials it anew in the same terminal.
//
// The terminal keeps its 80 x 25 cells whatever the window: in a window too
// small for it, the whole terminal is scaled down to fit, so neither its
// edge nor the door's frame is cut off.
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

const MARGIN = 8;  // around the page's parts, as main's padding and gap

function setStatus(text) {
  document.getElementById("status").textContent = text;
}

// Scales the terminal to the window: never larger than its own size, and
// small enough that it and the bar below it fit.
function fitToWindow() {
  const screen = document.getElementById("screen");
  const fit = document.getElementById("fit");
  const bar = document.getElementById("bar");
  const width = screen.offsetWidth, height = screen.offsetHeight;
  if (!width || !height) return;
  const roomX = window.innerWidth - 2 * MARGIN;
  const roomY = window.innerHeight - 3 * MARGIN - bar.offsetHeight;
  const scale = Math.max(0.1, Math.min(1, roomX / width, roomY / height));
  screen.style.transform = scale < 1 ? "scale(" + scale + ")" : "";
  fit.style.width = Math.floor(width * scale) + "px";
  fit.style.height = Math.floor(height * scale) + "px";
  window.tqScale = scale;  // the page tests read it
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
  fitToWindow();
  window.addEventListener("resize", fitToWindow);

  const again = document.getElementById("again");
  const encoder = new TextEncoder();
  let line = null;

  function call() {
    again.hidden = true;
    window.tqLineClosed = false;
    setStatus("Connecting...");
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    line = new WebSocket(scheme + "//" + location.host + "/line");
    line.binaryType = "arraybuffer";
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
      again.hidden = false;
      fitToWindow();
    };
  }

  terminal.onData((typed) => {
    if (line && line.readyState === WebSocket.OPEN) line.send(encoder.encode(typed));
  });
  again.addEventListener("click", () => {
    terminal.reset();
    call();
  });
  call();
}

// The terminal measures its cells with the font, so the font comes first.
document.fonts.load('16px "PC Screen"', "\u2591\u2592\u2593\u2588\u2554").then(openTerminal, openTerminal);

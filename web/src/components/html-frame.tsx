import { useLayoutEffect, useRef } from 'preact/hooks';

// The app's HTML comes from any local client of the API, so its frame is sandboxed without
// same-origin access: its scripts run, but in an origin of their own that can reach neither this
// page, its cookies, nor the API as this page. The page cannot read the frame's height either, so
// a small script placed before the app's HTML reports it once the frame has loaded, and again
// whenever the document's size changes (content added later, a new width that wraps it anew,
// late layout: a frame can load before the page has laid it out, and then measures 0).
//
// The frame is as tall as its body's scroll height plus a fixed room. A body's scroll height
// leaves out the margins its first and last children pass through it (a paragraph's, say), so
// the frame's body is made a block formatting context, which keeps them inside; the room then
// holds the body's own default margins.

/** Added to the frame document's body height: room for the body's own margins (8px a side). */
export const FRAME_HEIGHT_MARGIN = 20;
/** The tallest frame a report may ask for: the report comes from the app's HTML, which may lie. */
export const MAX_FRAME_HEIGHT = 100_000;
/** The key of the frame's height report. */
const HEIGHT_KEY = 'quorvaneFrameHeight';

/**
 * The frame's document: the height reporter and the body's style, then the app's HTML. They come
 * first, so that no markup of the app (an open comment or script) can swallow them; a document
 * given as srcdoc is never in quirks mode, so they do not displace a doctype that follows.
 */
export function frameDocument(html: string, parentOrigin: string): string {
  // "<" is escaped so that no origin text can close the script.
  const target = JSON.stringify(parentOrigin).replace(/</g, '\\u003c');
  const report = `parent.postMessage({${HEIGHT_KEY}: document.body ? document.body.scrollHeight : 0}, ${target})`;
  // The root's box changes with the frame's width (which wraps text anew) and the body's height.
  const observe = `new ResizeObserver(function () { ${report}; }).observe(document.documentElement);`;
  // The first style rule of the document, so that any rule of the app's own wins over it.
  const style = '<style>body { display: flow-root; }</style>';
  return `<script>addEventListener("load", function () { ${report}; ${observe} });</script>${style}${html}`;
}

/** The height a message asks for, or null when it is not a height report. */
export function reportedHeight(data: unknown): number | null {
  if (typeof data !== 'object' || data === null) return null;
  const keys = Object.keys(data);
  if (keys.length !== 1 || keys[0] !== HEIGHT_KEY) return null;
  const height = (data as Record<string, unknown>)[HEIGHT_KEY];
  if (typeof height !== 'number' || !Number.isFinite(height) || height < 0) return null;
  return Math.min(height, MAX_FRAME_HEIGHT);
}

export function HtmlFrame({ title, html }: { title: string; html: string }) {
  const frame = useRef<HTMLIFrameElement>(null);
  // Listening starts before the frame can load; only this frame's own window is heard.
  useLayoutEffect(() => {
    const onMessage = (event: MessageEvent) => {
      const element = frame.current;
      if (!element || event.source === null || event.source !== element.contentWindow) return;
      const height = reportedHeight(event.data);
      if (height !== null) element.style.height = `${height + FRAME_HEIGHT_MARGIN}px`;
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, []);
  return (
    <iframe
      ref={frame}
      class="html-frame"
      title={title}
      sandbox="allow-scripts"
      srcdoc={frameDocument(html, window.location.origin)}
    />
  );
}

// The frame every screen renders into: header with title and toolbar, scrolling body, footer.

import type { ComponentChildren, RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { dragWindow } from './hooks';

interface Props {
  title?: ComponentChildren;
  toolbar?: ComponentChildren;
  footer?: ComponentChildren;
  /** For screens that follow a position in the body. */
  bodyRef?: RefObject<HTMLDivElement>;
  /**
   * The body takes the focus itself while it scrolls with nothing in it to focus, so that the
   * keyboard can scroll it; otherwise it is no Tab stop of its own.
   */
  focusableBody?: boolean;
  children?: ComponentChildren;
}

const focusableInside = 'button:not(:disabled), [href], input:not(:disabled), [tabindex="0"]';

export function Frame({ title, toolbar, footer, bodyRef, focusableBody, children }: Props) {
  const own = useRef<HTMLDivElement>(null);
  const body = bodyRef ?? own;
  const [atEnd, setAtEnd] = useState(true);
  const [scrollsBare, setScrollsBare] = useState(false);
  // Only a footer's hairline needs to know; scrolling costs nothing more without one.
  const hasFooter = footer !== undefined;
  const measure = () => {
    const el = body.current;
    if (el && hasFooter) setAtEnd(el.scrollTop + el.clientHeight >= el.scrollHeight - 1);
  };
  useEffect(measure);
  useEffect(() => {
    const el = body.current;
    if (!el || !focusableBody) return;
    const check = () =>
      setScrollsBare(el.scrollHeight > el.clientHeight && el.querySelector(focusableInside) === null);
    check();
    const resized = new ResizeObserver(check);
    resized.observe(el);
    return () => resized.disconnect();
  });
  return (
    <section class="page">
      {(title !== undefined || toolbar !== undefined) && (
        <header class="page-head" onMouseDown={dragWindow}>
          {title !== undefined && <h1 tabIndex={-1}>{title}</h1>}
          {toolbar !== undefined && <div class="toolbar">{toolbar}</div>}
        </header>
      )}
      <div class="page-body" ref={body} onScroll={measure} tabIndex={focusableBody && scrollsBare ? 0 : undefined}>
        {children}
      </div>
      {footer !== undefined && <footer class={atEnd ? 'page-foot at-end' : 'page-foot'}>{footer}</footer>}
    </section>
  );
}

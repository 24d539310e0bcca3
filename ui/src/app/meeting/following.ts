// Whether the transcript follows the player: off when the reader scrolls by hand, on again
// once a scroll brings the current line back into view. The hand's own scroll often still shows
// the line at its first scroll event, so the line must have left the view since following went off.

import type { RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { ownsKeys } from './keys';

// Keys that scroll the transcript by hand.
const scrollKeys = ['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End'];

/** `shown`: the scrolling box `body` is on the page. */
export function useFollowing(body: RefObject<HTMLDivElement>, current: number | null, shown: boolean) {
  const [following, setFollowing] = useState(true);
  const currentRef = useRef(current);
  currentRef.current = current;
  // The current line has been out of view since the hand last scrolled.
  const away = useRef(false);

  useEffect(() => {
    const box = body.current;
    if (!box) return;
    const off = () => {
      away.current = false;
      setFollowing(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (scrollKeys.includes(e.key) && !ownsKeys(e.target)) off();
    };
    const onScroll = () => {
      const line = box.querySelector(`[data-segment="${currentRef.current}"]`);
      if (currentRef.current === null || !line) return;
      const b = box.getBoundingClientRect();
      const l = line.getBoundingClientRect();
      if (l.top < b.top || l.bottom > b.bottom) away.current = true;
      else if (away.current) setFollowing(true);
    };
    box.addEventListener('wheel', off, { passive: true });
    box.addEventListener('touchmove', off, { passive: true });
    box.addEventListener('keydown', onKey);
    box.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      box.removeEventListener('wheel', off);
      box.removeEventListener('touchmove', off);
      box.removeEventListener('keydown', onKey);
      box.removeEventListener('scroll', onScroll);
    };
  }, [shown]);

  return { following, setFollowing };
}

// The meeting page's toolbar: back to Recordings, the skip to the player, title and pills.

import type { MeetingPage as Page } from '../../model/types';
import { ChevronLeft } from '../icons';
import { ReasonPill } from '../ReasonPill';

export function BackButton({ onBack }: { onBack: () => void }) {
  return (
    <button class="btn small back" aria-label="Back to Recordings" onClick={onBack}>
      <ChevronLeft />
      Recordings
    </button>
  );
}

/** A title cut at its second line shows whole as the tooltip (and whole while focused). */
function titleWhenCut(heading: HTMLElement, text: string): void {
  if (heading.scrollHeight > heading.clientHeight || heading.scrollWidth > heading.clientWidth) heading.title = text;
  else heading.removeAttribute('title');
}

/**
 * Also while the page loads (without a page), so that the back button stays the same element
 * and keeps the focus when the page arrives.
 */
export function MeetingToolbar({ page, hasMedia, onBack }: { page: Page | null; hasMedia: boolean; onBack: () => void }) {
  if (page === null) {
    return (
      <>
        <BackButton onBack={onBack} />
        <h1 class="visually-hidden" tabIndex={-1}>
          Meeting
        </h1>
      </>
    );
  }
  return (
    <>
      <BackButton onBack={onBack} />
      {hasMedia && (
        // A long transcript puts hundreds of Tab stops before the player in the footer.
        <button class="btn small skip" onClick={() => document.querySelector<HTMLElement>('.page-foot .play')?.focus()}>
          Skip to player
        </button>
      )}
      <h1 class="meeting-title" tabIndex={-1} onMouseEnter={(e) => titleWhenCut(e.currentTarget, page.title)} onFocus={(e) => titleWhenCut(e.currentTarget, page.title)}>
        {page.title}
      </h1>
      {page.status.kind === 'incomplete' && (
        <span class="pill warn" title={page.status.reason}>
          Incomplete
        </span>
      )}
      {/* As the recordings list says it: a recording whose file went is failed, transcript or not. */}
      {page.status.kind === 'failed' ? (
        <ReasonPill tone="fail" label="Failed" reason={page.status.reason} />
      ) : (
        page.processing.kind === 'ready' && <span class="pill ok">Ready</span>
      )}
    </>
  );
}

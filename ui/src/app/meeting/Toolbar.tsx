// The meeting page's toolbar: back to Recordings, the skip to the player, title and pills.

import type { MeetingPage as Page } from '../../model/types';
import { ChevronLeft } from '../icons';

export function BackButton({ onBack }: { onBack: () => void }) {
  return (
    <button class="btn small back" aria-label="Back to Recordings" onClick={onBack}>
      <ChevronLeft />
      Recordings
    </button>
  );
}

export function MeetingToolbar({ page, hasMedia, onBack }: { page: Page; hasMedia: boolean; onBack: () => void }) {
  return (
    <>
      <BackButton onBack={onBack} />
      {hasMedia && (
        // A long transcript puts hundreds of Tab stops before the player in the footer.
        <button class="btn small skip" onClick={() => document.querySelector<HTMLElement>('.page-foot .play')?.focus()}>
          Skip to player
        </button>
      )}
      <h1 class="meeting-title">{page.title}</h1>
      {page.status.kind === 'incomplete' && (
        <span class="pill warn" title={page.status.reason}>
          Incomplete
        </span>
      )}
      {page.processing.kind === 'ready' && <span class="pill ok">Ready</span>}
    </>
  );
}

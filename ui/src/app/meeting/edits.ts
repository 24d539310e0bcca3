// Editing a transcript line and naming a speaker: shown at once, sent to the back end, and the
// page loaded again if it refuses.

import { useCallback, useState } from 'preact/hooks';
import { bridge } from '../../bridge/bridge';
import { withLine, withSpeakerName } from '../../model/transcript';
import type { MeetingPage as Page, SpeakerKey } from '../../model/types';

type SetPage = (update: (held: Page | null) => Page | null) => void;

export function useTranscriptEdits(id: string, setPage: SetPage, load: () => Promise<void>) {
  const [editing, setEditing] = useState<number | null>(null);
  const [renaming, setRenaming] = useState<number | null>(null);

  const edit = useCallback((index: number | null) => setEditing(index), []);
  const save = useCallback(
    (index: number, text: string) => {
      setEditing(null);
      setPage((p) => p && withLine(p, index, text));
      bridge.editSegment(id, index, text).catch(() => void load());
    },
    [id, load],
  );
  const rename = useCallback((position: number | null) => setRenaming(position), []);
  const choose = useCallback(
    (key: SpeakerKey, name: string | null) => {
      setRenaming(null);
      setPage((p) => p && withSpeakerName(p, key, name));
      bridge.renameSpeaker(id, key, name).catch(() => void load());
    },
    [id, load],
  );

  return { editing, renaming, edit, save, rename, choose };
}

// The meeting page's document: loaded on show and on each change event of this meeting; only
// the newest answer for the id shown counts.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { bridge } from '../../bridge/bridge';
import { errorCode } from '../../bridge/native';
import { LoadNumbers } from '../../model/root';
import type { MeetingPage as Page } from '../../model/types';
import { useRefresh } from '../hooks';

export type LoadState = 'ok' | 'gone' | 'failed';

export function useMeetingLoad(id: string) {
  const [page, setPage] = useState<Page | null>(null);
  const [loadState, setLoadState] = useState<LoadState>('ok');
  const loads = useRef(new LoadNumbers());

  const load = useCallback(async () => {
    const n = loads.current.issue(id);
    try {
      const answer = await bridge.meeting(id);
      if (loads.current.accept(id, n)) {
        setPage(answer);
        setLoadState('ok');
      }
    } catch (e) {
      if (loads.current.accept(id, n)) setLoadState(errorCode(e) === 'notARecording' ? 'gone' : 'failed');
    }
  }, [id]);

  useEffect(() => {
    const numbers = loads.current;
    return () => numbers.forget();
  }, [id]);
  useRefresh(
    load,
    {
      event: () =>
        bridge.onMeetingChanged((changed) => {
          if (changed === id) void load();
        }),
    },
    [id],
  );

  return { page, setPage, loadState, load };
}

// The Stop action of live sessions, and the sessions whose Stop is on its way.

import { useCallback, useEffect, useState } from 'preact/hooks';
import { bridge } from '../../bridge/bridge';
import { liveKeys, pruneStopping, sessionKey } from '../../model/root';
import type { LiveView, Status } from '../../model/types';

export function useStopping(status: Status | null) {
  const [stopping, setStopping] = useState<ReadonlySet<string>>(() => new Set());

  const live = JSON.stringify(status ? liveKeys(status.live) : []);
  useEffect(() => {
    setStopping((prev) => pruneStopping(prev, JSON.parse(live) as string[]));
  }, [live]);

  const stop = useCallback((entry: LiveView) => {
    const key = sessionKey(entry.id);
    setStopping((prev) => new Set(prev).add(key));
    bridge.stopRecording(entry.id).catch(() =>
      setStopping((prev) => {
        if (!prev.has(key)) return prev;
        const next = new Set(prev);
        next.delete(key);
        return next;
      }),
    );
  }, []);

  return { stopping, stop };
}

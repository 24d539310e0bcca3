// The status document: asked once the status event is heard, then replaced by each event.

import { useCallback, useEffect, useState } from 'preact/hooks';
import { bridge } from '../../bridge/bridge';
import { StatusSequence } from '../../model/root';
import type { Status } from '../../model/types';

export function useStatus() {
  const [status, setStatus] = useState<Status | null>(null);

  useEffect(() => {
    let alive = true;
    const sequence = new StatusSequence();
    const apply = (n: number, doc: Status) => {
      if (alive && sequence.accept(n)) setStatus(doc);
    };
    const listening = bridge.onStatus((doc) => apply(sequence.issue(), doc));
    void listening.then(() => {
      if (!alive) return;
      const n = sequence.issue();
      bridge.status().then(
        (doc) => apply(n, doc),
        () => {},
      );
    });
    return () => {
      alive = false;
      void listening.then((unlisten) => unlisten());
    };
  }, []);

  // Shown at once; the next status document replaces it.
  const patch = useCallback(
    (members: Partial<Status>) => setStatus((held) => held && { ...held, ...members }),
    [],
  );

  return { status, patch };
}

// The time the screens show, at the pace clockInterval gives.

import { useState } from 'preact/hooks';
import { clockInterval } from '../../model/root';
import type { Status } from '../../model/types';
import { useRefresh } from '../hooks';

export function useClock(status: Status | null): number {
  const [clock, setClock] = useState(() => Date.now());
  useRefresh(() => setClock(Date.now()), { every: clockInterval(status) });
  return clock;
}

// The permission rows, asked on show, on focus and at the pace the shown section needs.

import { useState } from 'preact/hooks';
import { bridge } from '../../bridge/bridge';
import { permissionsInterval } from '../../model/root';
import type { PermissionRow, Section } from '../../model/types';
import { useRefresh } from '../hooks';

export function usePermissionRows(section: Section) {
  const [rows, setRows] = useState<PermissionRow[] | null>(null);
  useRefresh(
    (current) =>
      bridge.permissions().then(
        (answer) => {
          if (current()) setRows(answer);
        },
        () => {},
      ),
    { every: permissionsInterval(section), focus: true },
    [section],
  );
  return { rows, setRows };
}

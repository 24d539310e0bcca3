// The platform the page runs on, the browser the program found and whether the desktop shows a
// system tray, for the screens that word things differently on Linux.

import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import { browserLabel } from '../model/platform';
import type { Os } from '../runtime';

export const PlatformContext = createContext<{ os: Os; browser: string | null; tray: boolean }>({
  os: 'mac',
  browser: null,
  tray: true,
});

/** The browser as this platform's texts name it. */
export function useBrowserLabel(): string {
  const { os, browser } = useContext(PlatformContext);
  return browserLabel(os, browser);
}

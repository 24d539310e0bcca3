// The route the root shows: the user's navigations, the back end's, and the section a window
// was opened on before the page could listen.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { bridge } from '../../bridge/bridge';
import { isSection, pendingSectionTaker, type Route } from '../../model/root';

// Module scope: mounting the root again must not ask for the pending section again.
const takePendingSection = pendingSectionTaker();

export function useRoute() {
  const [route, setRoute] = useState<Route>('upcoming');
  const navigations = useRef(0);

  const navigate = useCallback((to: Route) => {
    navigations.current += 1;
    setRoute(to);
  }, []);

  useEffect(() => {
    const listening = bridge.onNavigate((section) => {
      if (!isSection(section)) return;
      navigate(section);
      // Chosen from the window's menu or the tray: the focus goes with it, to the section's entry,
      // or a keyboard user would be left on a control of the page that was shown before. Under
      // an open dialog the entry is inert and keeps nothing.
      setTimeout(() => document.querySelector<HTMLElement>('.nav-item[aria-current="page"]')?.focus(), 0);
    });
    void takePendingSection(listening, bridge.takeSection, () => navigations.current, setRoute);
    return () => void listening.then((unlisten) => unlisten());
  }, [navigate]);

  // setRoute moves without counting as a navigation, so a pending section may still win.
  return { route, navigate, setRoute };
}

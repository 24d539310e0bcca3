// A state pill with the reason behind it: the reason shows under it while it has the focus or the
// pointer, and is read with it, so the keyboard and a screen reader reach what a tooltip hides.

export function ReasonPill({ tone, label, reason }: { tone: string; label: string; reason: string }) {
  return (
    <span class={`pill ${tone} with-reason`} tabIndex={0} role="note" aria-label={`${label}: ${reason}`}>
      {label}
      <span class="reason" aria-hidden="true">
        {reason}
      </span>
    </span>
  );
}

export function Spinner({ label }: { label?: string }) {
  return (
    <svg
      class="spinner"
      viewBox="0 0 24 24"
      width="16"
      height="16"
      role={label ? 'img' : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : 'true'}
    >
      <circle cx="12" cy="12" r="9" fill="none" stroke="currentColor" stroke-width="3" opacity="0.25" />
      <path d="M21 12a9 9 0 0 0-9-9" fill="none" stroke="currentColor" stroke-width="3" stroke-linecap="round" />
    </svg>
  );
}

export function Logo() {
  return (
    <svg class="logo" viewBox="0 0 24 24" width="22" height="22" aria-hidden="true">
      <rect x="1" y="1" width="22" height="22" rx="6" fill="var(--accent)" />
      <circle cx="11.5" cy="11.5" r="5.2" fill="none" stroke="var(--on-accent)" stroke-width="2.4" />
      <path d="M14.6 14.6 18 18" stroke="var(--on-accent)" stroke-width="2.4" stroke-linecap="round" />
    </svg>
  );
}

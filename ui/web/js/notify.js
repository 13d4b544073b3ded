// New-mail notifications and mail-link hand-over. Only the start entry exists
// so far.

export function startNotifications() {}

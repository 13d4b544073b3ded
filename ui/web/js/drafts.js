// Drafts and sending: placeholder.
export {};

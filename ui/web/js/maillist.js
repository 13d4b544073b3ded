// Message list and message actions: placeholder.

export const categoryColors = {};

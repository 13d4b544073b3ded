// The page's plug-in host. Only its start entry exists so far; the frames,
// contributions and method calls come with the host itself.

export const plugins = {
  start() {},
};

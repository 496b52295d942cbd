const bridge = window.__QUELLIX_BRIDGE__;

export const invoke = (cmd, args) => bridge.invoke(cmd, args);
export const listen = (event, listener) => bridge.listen(event, listener);
export const report = (name, value) => bridge.invoke('report', { name, value });
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How a call ended, in a form that survives the trip back: an Error object would arrive as {}.
export const settle = async (promise) => {
  try {
    return { resolved: true, value: await promise };
  } catch (reason) {
    return { resolved: false, type: typeof reason, isError: reason instanceof Error, reason: String(reason) };
  }
};

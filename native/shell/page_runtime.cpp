#include "shell/page_runtime.h"

#include "base/json.h"
#include "media/takes.h"
#include "shell/web_origin.h"

namespace lyrafold {

namespace {

// Injected at document start, before the page's own scripts, on the app's origin only.
// It tells the page it runs in the desktop program and carries the few window functions
// the page may use: listening for the close request and destroying its window. A command's
// bytes arrive as an address on the app's scheme, fetched once into an ArrayBuffer.
constexpr const char* kPageRuntime = R"JS(
  const listeners = new Set();
  const post = (type) => window.webkit.messageHandlers.lyrafold.postMessage(JSON.stringify({ type }));
  const api = {
    desktop: true,
    onCloseRequested(handler) {
      if (typeof handler !== 'function') throw new TypeError('handler must be a function');
      const entry = { handler };
      listeners.add(entry);
      if (listeners.size === 1) post('listen-close');
      let active = true;
      return () => {
        if (!active) return;
        active = false;
        listeners.delete(entry);
        if (listeners.size === 0) post('unlisten-close');
      };
    },
    destroyWindow() { post('destroy-window'); },
    // Calls a native command; settles once with its value, or rejects with a plain string.
    invoke(name, args) {
      const call = JSON.stringify({ cmd: String(name), args: args ?? {} });
      return window.webkit.messageHandlers.lyrafoldCall.postMessage(call).then(
        (text) => {
          const reply = JSON.parse(text);
          if (!reply.ok) throw reply.error;
          return 'bytesAt' in reply ? fetchBytes(reply.bytesAt) : reply.value;
        },
        (error) => { throw typeof error === 'string' ? error : String((error && error.message) || error); });
    },
  };
  const fetchBytes = async (address) => {
    try {
      const response = await fetch(address, { cache: 'no-store' });
      if (response.ok) return await response.arrayBuffer();
    } catch {}
    throw unreadable;
  };
  Object.defineProperty(api, '_closeRequested', {
    value() {
      for (const entry of [...listeners]) {
        try { entry.handler(); } catch (error) { console.error(error); }
      }
      return listeners.size;
    },
  });
  if (typeof defaultService === 'string') api.defaultService = defaultService;
  Object.defineProperty(window, '__LYRAFOLD__', { value: Object.freeze(api) });
})();)JS";

}  // namespace

// The runtime script with the service the program was started with (or none).
std::string page_runtime(const std::optional<std::string>& default_service) {
    const Json service = default_service ? Json(*default_service) : Json(nullptr);
    return "(() => {\n  const defaultService = " + service.dump(-1, ' ', true) + ";\n  const unreadable = " +
           Json(kTakeUnreadable).dump(-1, ' ', true) + ";" + kPageRuntime;
}

// A service on this machine speaks plain http and ws, which the policy otherwise leaves out.
std::string page_policy(const std::optional<std::string>& default_service) {
    std::string policy(kContentSecurityPolicy);
    if (!default_service || default_service->rfind("http://", 0) != 0) return policy;
    const std::string ws = "ws://" + default_service->substr(std::string_view("http://").size());
    const std::size_t end = policy.find(';', policy.find("connect-src "));
    policy.insert(end, " " + *default_service + " " + ws);
    return policy;
}

}  // namespace lyrafold

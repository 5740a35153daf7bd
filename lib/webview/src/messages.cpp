// The script-message bridge: page commands that reach the bridge's own message handler are
// routed to the program's command table with a reply that answers the page's promise, and
// program events go to the bridge's world of every window.
#include <atomic>

#include "app_internal.h"

namespace veltrane::webview {
namespace {

constexpr const char* MESSAGE_HANDLER = "veltrane";

// Answers one page command; the answer is always a JSON text {"ok":..,"value"/"error":..} that
// the bridge script turns into a resolved or rejected promise. What the command asked to hold
// for its answer goes once the web view has taken the answer, not when the answer is queued.
//
// The text travels as the reply's error message, which the engine copies straight into its
// message to the web process and frees once sent. A reply value would first become a string of
// this process's script engine, which stays until a collection that an idle engine never runs:
// every large answer stayed in memory twice over (seen with 200 MiB answers, 530 MiB kept per
// read). The bridge tells an answer text from the engine's own errors by its opening.
class GtkReply : public Reply {
 public:
  GtkReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~GtkReply() override {
    if (!answered_.exchange(true))
      deliver(reply_, context_,
              nlohmann::ordered_json{{"ok", false}, {"error", "command ended without an answer"}}
                  .dump(),
              take_holds());
    else
      release(reply_, context_);
  }
  void resolve(nlohmann::json value) override {
    answer(nlohmann::json{{"ok", true}, {"value", std::move(value)}});
  }
  // "ok" first, as in every answer text: the bridge knows an answer by its opening.
  void reject(nlohmann::json error) override {
    answer(nlohmann::ordered_json{{"ok", false}, {"error", nlohmann::ordered_json(error)}});
  }
  void resolve_ordered(nlohmann::ordered_json value) override {
    answer(nlohmann::ordered_json{{"ok", true}, {"value", std::move(value)}});
  }
  void resolve_answer_text(std::string answer_text) override {
    if (answered_.exchange(true)) return;
    deliver(reply_, context_, std::move(answer_text), take_holds());
    reply_ = nullptr;
    context_ = nullptr;
  }

 private:
  using Holds = std::vector<std::shared_ptr<void>>;
  template <typename Json>
  void answer(const Json& body) {
    if (answered_.exchange(true)) return;
    deliver(reply_, context_, body.dump(-1, ' ', false, Json::error_handler_t::replace),
            take_holds());
    reply_ = nullptr;
    context_ = nullptr;
  }
  static void deliver(WebKitScriptMessageReply* reply, JSCContext* context, std::string text,
                      Holds holds) {
    if (!reply) return;
    invoke_on_main([reply, context, text = std::move(text), holds = std::move(holds)]() mutable {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
      std::string().swap(text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      holds.clear();
    });
  }
  static void release(WebKitScriptMessageReply* reply, JSCContext* context) {
    if (!reply) return;
    invoke_on_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace

void GtkApplication::connect_messages(WebKitUserContentManager* content, const std::string& label) {
  // Only the bridge's world sees the handler: no page script and no other frame can post.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, MESSAGE_HANDLER,
                                                                         BRIDGE_WORLD);
  std::string signal = std::string("script-message-with-reply-received::") + MESSAGE_HANDLER;
  auto* label_copy = g_strdup(label.c_str());
  g_signal_connect_data(
      content, signal.c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer label) -> gboolean {
        return instance()->on_message(static_cast<const char*>(label), value, reply);
      }),
      label_copy, [](gpointer data, GClosure*) { g_free(data); }, GConnectFlags(0));
}

gboolean GtkApplication::on_message(const char* label, JSCValue* value,
                                    WebKitScriptMessageReply* reply) {
  // The message's own context builds the answer; a context of our own would start a second
  // JavaScript engine in this process, which stalls the web view.
  auto answer = std::make_shared<GtkReply>(reply, jsc_value_get_context(value));
  auto it = windows_.find(label);
  const char* uri = it == windows_.end() ? nullptr : webkit_web_view_get_uri(it->second->view);
  // The text is read in place and freed once routed: a long message is not held twice.
  char* json = jsc_value_to_json(value, 0);
  route_command_message(options_, label, uri ? uri : "", json ? json : "", nonce_,
                        std::move(answer));
  g_free(json);
  return TRUE;
}

void GtkApplication::emit(std::string_view event, std::string payload_json) {
  // Run in the bridge's world, which only the built-in origin's top frames have set up: a
  // document of any other origin has nothing there to receive the event.
  std::string script = event_script(event, payload_json);
  invoke_on_main([this, script = std::move(script)] {
    for (auto& [label, w] : windows_)
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, BRIDGE_WORLD, nullptr,
                                          nullptr, nullptr, nullptr);
  });
}

}  // namespace veltrane::webview

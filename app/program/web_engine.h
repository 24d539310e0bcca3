#pragma once
// The web engine's functions, resolved from its library when the first window needs them: a
// program that stays in the menu bar never maps the engine and the many libraries it pulls in.
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>

#include "base/error.h"
#include "base/shared_library.h"

namespace qov::program {

#define QOV_WEB_ENGINE_FUNCTIONS(X)                                           \
    X(jsc_value_get_context)                                                  \
    X(jsc_value_new_from_json)                                                \
    X(jsc_value_to_json)                                                      \
    X(soup_message_headers_append)                                            \
    X(soup_message_headers_new)                                               \
    X(webkit_javascript_result_get_js_value)                                  \
    X(webkit_navigation_action_get_request)                                   \
    X(webkit_navigation_action_is_user_gesture)                               \
    X(webkit_navigation_policy_decision_get_navigation_action)                \
    X(webkit_policy_decision_ignore)                                          \
    X(webkit_policy_decision_use)                                             \
    X(webkit_script_message_reply_ref)                                        \
    X(webkit_script_message_reply_return_error_message)                       \
    X(webkit_script_message_reply_return_value)                               \
    X(webkit_script_message_reply_unref)                                      \
    X(webkit_security_manager_register_uri_scheme_as_cors_enabled)            \
    X(webkit_security_manager_register_uri_scheme_as_secure)                  \
    X(webkit_uri_request_get_uri)                                             \
    X(webkit_uri_scheme_request_finish_error)                                 \
    X(webkit_uri_scheme_request_finish_with_response)                         \
    X(webkit_uri_scheme_request_get_path)                                     \
    X(webkit_uri_scheme_response_new)                                         \
    X(webkit_uri_scheme_response_set_content_type)                            \
    X(webkit_uri_scheme_response_set_http_headers)                            \
    X(webkit_uri_scheme_response_set_status)                                  \
    X(webkit_user_content_manager_add_script)                                 \
    X(webkit_user_content_manager_new)                                        \
    X(webkit_user_content_manager_register_script_message_handler)            \
    X(webkit_user_content_manager_register_script_message_handler_with_reply) \
    X(webkit_user_script_new)                                                 \
    X(webkit_user_script_unref)                                               \
    X(webkit_web_context_get_security_manager)                                \
    X(webkit_web_context_new_ephemeral)                                       \
    X(webkit_web_context_register_uri_scheme)                                 \
    X(webkit_web_view_evaluate_javascript)                                    \
    X(webkit_web_view_get_type)                                               \
    X(webkit_web_view_get_uri)                                                \
    X(webkit_web_view_load_uri)

// Each member has the type and the name of the engine's function.
struct WebEngine {
    QOV_WEB_ENGINE_FUNCTIONS(QOV_FUNCTION_MEMBER)
};

// Loads the engine on the first call and gives the same result to every later one.
std::expected<const WebEngine*, Message> web_engine();

// Loads the engine on a thread of its own: the loading (a good part of a second on a slow
// machine) then overlaps the rest of start-up, and the first window waits only for what is left
// of it. `loaded` runs on that thread once the engine has loaded.
void load_web_engine_early(std::function<void()> loaded);

// With no window left: hands back to the system the heap the page's native side freed and the
// pages read from the engine's and the program's files.
void give_back_engine_memory();

}  // namespace qov::program

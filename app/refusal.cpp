#include "app/refusal.h"

#include "base/json.h"

namespace qov::commands {

std::string to_json_text(const Refusal& refusal) {
    json::Value out = json::Value::object();
    out["message"] = refusal.text;
    if (refusal.code) out["code"] = std::string(json_name(*refusal.code));
    return json::write(out);
}

}  // namespace qov::commands

/*
 * Renders a scenario as indented JSON text ending in a newline. ScenarioToJson adds the keys one
 * by one to an ordered object, so they appear in the order of the assignments here. Bytes are
 * written as hex and GUIDs as formatted text. An absent register or hash source is written as
 * null, while empty extension parts leave their key out.
 */
#include "ScenarioWriter.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Guid.h"
#include "Hex.h"

namespace fuzz {

namespace {

using Json = nlohmann::ordered_json;

const char *NullableName(pei::NullablePpi which) {
  switch (which) {
  case pei::NullablePpi::Variable:
    return "variable";
  case pei::NullablePpi::Pcd:
    return "pcd";
  case pei::NullablePpi::Register:
    return "register";
  case pei::NullablePpi::HashSource:
    return "hash_source";
  }
  return "?";
}

// JSON keys are strings, so the token number becomes decimal text: 0x10 is written as "16". Handed
// over directly, a map with integer keys would come out as an array of pairs.
template <typename Map> Json ByToken(const Map &map) {
  Json out = Json::object();
  for (const auto &[token, value] : map)
    out[std::to_string(token)] = value;
  return out;
}

} // namespace

std::string ScenarioToJson(const pei::Scenario &s) {
  Json j;
  Json variables = Json::array();
  for (const pei::ScenarioVariable &v : s.variables) {
    Json entry = {
        {"name", v.name}, {"guid", pei::FormatGuid(v.guid)}, {"data", pei::ToHex(v.data)}};
    // Tests presence, not value: a status set to EFI_SUCCESS is still written, as 0.
    if (v.status)
      entry["status"] = *v.status;
    variables.push_back(std::move(entry));
  }
  j["variables"] = std::move(variables);
  j["variable_service"] = s.variable_service;
  j["pcd_service"] = s.pcd_service;
  j["pcd_fail"] = ByToken(s.pcd_fail);
  j["flag_word"] = s.flag_word;
  j["fixed_field"] = pei::ToHex(s.fixed_field);
  j["register"] = s.register_value ? Json{{"value", *s.register_value}} : Json(nullptr);
  if (s.hash_source) {
    const pei::HashSourceSetup &h = *s.hash_source;
    Json hash = {{"interface", pei::ToHex(h.interface)},
                 {"install", h.install == pei::InstallTime::Before ? "before" : "after"}};
    if (!h.extra_instances.empty()) {
      Json extra = Json::array();
      for (const auto &instance : h.extra_instances)
        extra.push_back(pei::ToHex(instance));
      hash["extra_instances"] = std::move(extra);
    }
    j["hash_source"] = std::move(hash);
  } else {
    j["hash_source"] = nullptr;
  }
  j["pool_bytes"] = s.pool_bytes;
  if (!s.pcd_size_out.empty())
    j["pcd_size_out"] = ByToken(s.pcd_size_out);
  // The key is left out when nothing is nulled, so a plain scenario carries no extension keys.
  if (!s.null_interfaces.empty()) {
    Json names = Json::array();
    for (pei::NullablePpi which : s.null_interfaces)
      names.push_back(NullableName(which));
    j["null_interfaces"] = std::move(names);
  }
  if (!s.service_status.empty())
    j["service_status"] = s.service_status;
  // Names may hold any text; invalid UTF-8 is replaced rather than thrown on.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

} // namespace fuzz

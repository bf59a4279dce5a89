/*
 * Finds the set member by reflection on the oneof named "kind", so one helper serves both
 * envelopes and new message members need no change here.
 */
#include "api/proto/message_kind.h"

namespace quarn::agent::v1 {
namespace {

std::string_view KindTypeName(const google::protobuf::Message& message) {
  const auto* oneof = message.GetDescriptor()->FindOneofByName("kind");
  if (oneof == nullptr) return "none";
  const auto* field = message.GetReflection()->GetOneofFieldDescriptor(message, oneof);
  if (field == nullptr || field->message_type() == nullptr) return "none";
  const std::string& name = field->message_type()->name();
  // The view points into the descriptor, not the message, so it stays valid after the message is
  // gone.
  return std::string_view(name);
}

}  // namespace

std::string_view MemberTypeName(const ServerMessage& message) { return KindTypeName(message); }
std::string_view MemberTypeName(const AgentMessage& message) { return KindTypeName(message); }

}  // namespace quarn::agent::v1

// The control protocol is fixed wire format shared with the control plane:
// these tests pin every message, field, number, type, label, oneof and
// reservation, the service path, and a few exact encodings.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agent/v1/agent_control.grpc.pb.h"
#include "agent/v1/agent_control.pb.h"
#include "api/proto/message_kind.h"

namespace quarn::agent::v1 {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// One expected field. The number is the lookup key; everything else in the row is compared with
// the descriptor found under it.
struct FieldRow {
  int number;
  const char* name;
  FieldDescriptor::Type type;
  const char* message_type;  // full name for message fields, else ""
  bool repeated;
  const char* oneof;  // "" when not in a oneof
};

// One expected message. The field list must be complete, since its length is compared with the
// descriptor's count. Each reserved number stands for a range of its own, and both reserved lists
// follow the order of declaration, because they are compared by index.
struct MessageRow {
  const char* name;
  std::vector<FieldRow> fields;
  std::vector<int> reserved_numbers;
  std::vector<const char*> reserved_names;
};

// Declared types rather than C++ types are compared, so swapping string for bytes is caught
// although both are std::string in the generated code.
constexpr auto kString = FieldDescriptor::TYPE_STRING;
constexpr auto kBytes = FieldDescriptor::TYPE_BYTES;
constexpr auto kInt64 = FieldDescriptor::TYPE_INT64;
constexpr auto kUint64 = FieldDescriptor::TYPE_UINT64;
constexpr auto kInt32 = FieldDescriptor::TYPE_INT32;
constexpr auto kUint32 = FieldDescriptor::TYPE_UINT32;
constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
constexpr auto kMessage = FieldDescriptor::TYPE_MESSAGE;

// Built once, on the first call, and shared by the tests that walk it. A message or field added to
// the schema fails those tests until it has a row here. The order of messages does not matter, nor
// that of fields within a message.
const std::vector<MessageRow>& Table() {
  static const std::vector<MessageRow> table = {
      {"AgentMessage",
       {{1, "hello", kMessage, "quarn.agent.v1.Hello", false, "kind"},
        {2, "heartbeat", kMessage, "quarn.agent.v1.Heartbeat", false, "kind"},
        {3, "decision", kMessage, "quarn.agent.v1.WAFDecisionEvent", false, "kind"},
        {4, "ack", kMessage, "quarn.agent.v1.CommandAck", false, "kind"}},
       {},
       {}},
      {"ServerMessage",
       {{1, "welcome", kMessage, "quarn.agent.v1.Welcome", false, "kind"},
        {2, "bundle", kMessage, "quarn.agent.v1.BundleUpdate", false, "kind"},
        {3, "key_rotation", kMessage, "quarn.agent.v1.KeyRotation", false, "kind"},
        {4, "ping", kMessage, "quarn.agent.v1.Ping", false, "kind"},
        {5, "fetch_security_data", kMessage, "quarn.agent.v1.FetchSecurityData", false, "kind"},
        {6, "self_update", kMessage, "quarn.agent.v1.SelfUpdate", false, "kind"}},
       {},
       {}},
      {"Hello",
       {{1, "agent_name", kString, "", false, ""},
        {2, "agent_version", kString, "", false, ""},
        {3, "hostname", kString, "", false, ""},
        {4, "bundle_generation", kInt64, "", false, ""},
        {6, "host_key", kString, "", false, ""},
        {7, "agent_kind", kString, "", false, ""}},
       {5},
       {"waf_key"}},
      {"Heartbeat",
       {{1, "unix_time", kInt64, "", false, ""},
        {2, "decisions_total", kUint64, "", false, ""},
        {3, "blocks_total", kUint64, "", false, ""},
        {4, "host_info_json", kBytes, "", false, ""}},
       {},
       {}},
      {"WAFDecisionEvent",
       {{1, "ts_unix", kInt64, "", false, ""},        {2, "method", kString, "", false, ""},
        {3, "host", kString, "", false, ""},          {4, "uri", kString, "", false, ""},
        {5, "remote_ip", kString, "", false, ""},     {6, "status", kInt32, "", false, ""},
        {7, "score", kInt32, "", false, ""},          {8, "action", kString, "", false, ""},
        {9, "categories", kString, "", true, ""},     {10, "match_detail", kString, "", false, ""},
        {11, "analyze_method", kString, "", false, ""}, {12, "app_id", kString, "", false, ""},
        {13, "user_agent", kString, "", false, ""},   {14, "content_type", kString, "", false, ""},
        {15, "body_size", kInt32, "", false, ""},     {16, "body_preview", kString, "", false, ""},
        {17, "cwe", kString, "", false, ""},          {18, "latency_us", kInt32, "", false, ""}},
       {},
       {}},
      {"CommandAck",
       {{1, "command_id", kString, "", false, ""},
        {2, "ok", kBool, "", false, ""},
        {3, "error", kString, "", false, ""}},
       {},
       {}},
      {"Welcome",
       {{1, "agent_id", kString, "", false, ""},
        {2, "server_time_unix", kInt64, "", false, ""},
        {3, "heartbeat_seconds", kUint32, "", false, ""}},
       {},
       {}},
      {"BundleUpdate",
       {{1, "command_id", kString, "", false, ""},
        {2, "generation", kInt64, "", false, ""},
        {3, "bundle_json", kBytes, "", false, ""}},
       {},
       {}},
      {"KeyRotation",
       {{1, "command_id", kString, "", false, ""}, {2, "new_host_key", kString, "", false, ""}},
       {3},
       {"new_waf_keys"}},
      {"Ping", {{1, "nonce", kInt64, "", false, ""}}, {}, {}},
      {"FetchSecurityData",
       {{1, "command_id", kString, "", false, ""},
        {2, "components", kString, "", false, ""},
        {3, "force", kBool, "", false, ""}},
       {},
       {}},
      {"SelfUpdate",
       {{1, "command_id", kString, "", false, ""},
        {2, "version", kString, "", false, ""},
        {3, "download_url", kString, "", false, ""},
        {4, "sha256", kString, "", false, ""}},
       {},
       {}},
  };
  return table;
}

// Lower camel case as protobuf derives it: "host_info_json" -> "hostInfoJson".
std::string LowerCamel(const std::string& name) {
  // An underscore is dropped and only raises the flag, so "ts_unix" gives "tsUnix", a run of
  // underscores acts as one, and a trailing one disappears. The first letter keeps its case unless
  // an underscore comes before it.
  std::string out;
  bool up = false;
  for (char c : name) {
    if (c == '_') {
      up = true;
    } else {
      // toupper is undefined for negative values other than EOF, which a plain char may hold,
      // hence the cast to unsigned char.
      out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
      up = false;
    }
  }
  return out;
}

// Hello is just a way in: a message's descriptor leads to the file that declares it, and the tests
// reach the other messages and the service from there.
const FileDescriptor* File() { return Hello::descriptor()->file(); }

TEST(AgentControlProto, FileHoldsExactlyTheTableMessages) {
  const FileDescriptor* file = File();
  EXPECT_EQ(file->name(), "agent/v1/agent_control.proto");
  EXPECT_EQ(file->package(), "quarn.agent.v1");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // No imports means no well-known types either: times travel as plain int64 fields, not as
  // Timestamp messages.
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  // Comparing whole sets catches a missing message as well as an extra one, and the failure prints
  // both sets.
  std::set<std::string> want;
  for (const auto& m : Table()) want.insert(m.name);
  std::set<std::string> got;
  for (int i = 0; i < file->message_type_count(); ++i) got.insert(file->message_type(i)->name());
  EXPECT_EQ(got, want);
}

// The count is checked first and then each listed number is looked up. As the numbers in a row are
// distinct, both checks passing leaves no room for a field the table does not list.
TEST(AgentControlProto, EveryFieldNumberTypeLabelAndOneofIsPinned) {
  for (const auto& row : Table()) {
    SCOPED_TRACE(row.name);
    const Descriptor* d = File()->FindMessageTypeByName(row.name);
    // A fatal check, because the lines below dereference the descriptor.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->full_name(), std::string("quarn.agent.v1.") + row.name);
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    ASSERT_EQ(d->field_count(), static_cast<int>(row.fields.size()));
    for (const auto& f : row.fields) {
      SCOPED_TRACE(f.name);
      const FieldDescriptor* fd = d->FindFieldByNumber(f.number);
      ASSERT_NE(fd, nullptr);
      EXPECT_EQ(fd->name(), f.name);
      EXPECT_EQ(fd->type(), f.type);
      EXPECT_EQ(fd->is_repeated(), f.repeated);
      // A singular proto3 field reports LABEL_OPTIONAL even without the keyword, so the label
      // alone cannot show whether `optional` was written; the next check does.
      EXPECT_EQ(fd->label(), f.repeated ? FieldDescriptor::LABEL_REPEATED : FieldDescriptor::LABEL_OPTIONAL);
      // The keyword would give the field presence and add a synthetic oneof, which would also
      // upset the oneof count below.
      EXPECT_FALSE(fd->has_optional_keyword());
      // With no json_name written in the schema, the JSON name has to be the derived one, which
      // the next line compares.
      EXPECT_FALSE(fd->has_json_name());
      EXPECT_EQ(fd->json_name(), LowerCamel(f.name));
      // message_type() is null for scalar fields, so it is read only for message fields.
      if (f.type == kMessage) {
        EXPECT_EQ(fd->message_type()->full_name(), f.message_type);
      }
      // A plain scalar has no presence: a receiver cannot tell an unset bundle_generation from one
      // sent as 0. Members of a oneof do have it.
      if (*f.oneof == '\0') {
        EXPECT_EQ(fd->containing_oneof(), nullptr);
        EXPECT_FALSE(fd->has_presence());
      } else {
        ASSERT_NE(fd->containing_oneof(), nullptr);
        EXPECT_EQ(fd->containing_oneof()->name(), f.oneof);
      }
    }
    // The first field speaks for the whole message, which works because a oneof here must hold all
    // fields of its message: for AgentMessage both counts are 4.
    bool has_oneof = !row.fields.empty() && *row.fields.front().oneof != '\0';
    EXPECT_EQ(d->oneof_decl_count(), has_oneof ? 1 : 0);
    if (has_oneof) {
      EXPECT_EQ(d->oneof_decl(0)->field_count(), d->field_count());
    }

    // Each reserved number must be a range of one. Hello's 5 is stored as start 5 and end 6; a
    // declaration of 5 to 7 would end at 8 and fail.
    ASSERT_EQ(d->reserved_range_count(), static_cast<int>(row.reserved_numbers.size()));
    for (size_t i = 0; i < row.reserved_numbers.size(); ++i) {
      EXPECT_EQ(d->reserved_range(static_cast<int>(i))->start, row.reserved_numbers[i]);
      EXPECT_EQ(d->reserved_range(static_cast<int>(i))->end, row.reserved_numbers[i] + 1);  // end is exclusive
    }
    ASSERT_EQ(d->reserved_name_count(), static_cast<int>(row.reserved_names.size()));
    for (size_t i = 0; i < row.reserved_names.size(); ++i)
      EXPECT_EQ(d->reserved_name(static_cast<int>(i)), row.reserved_names[i]);
  }
}

TEST(AgentControlProto, ServiceHasOneBidirectionalMethod) {
  ASSERT_EQ(File()->service_count(), 1);
  const auto* service = File()->service(0);
  EXPECT_EQ(service->full_name(), "quarn.agent.v1.AgentControl");
  EXPECT_EQ(std::string(AgentControl::service_full_name()), "quarn.agent.v1.AgentControl");
  ASSERT_EQ(service->method_count(), 1);
  const auto* method = service->method(0);
  EXPECT_EQ(method->name(), "Stream");
  EXPECT_TRUE(method->client_streaming());
  EXPECT_TRUE(method->server_streaming());
  // Comparing pointers is enough, as each generated type has a single descriptor.
  EXPECT_EQ(method->input_type(), AgentMessage::descriptor());
  EXPECT_EQ(method->output_type(), ServerMessage::descriptor());
  // gRPC sends this string as the request path, so renaming the package, service or method would
  // stop existing peers from reaching each other.
  EXPECT_EQ("/" + service->full_name() + "/" + method->name(), "/quarn.agent.v1.AgentControl/Stream");
}

// Proto3 leaves out scalars that hold their default, so an unset generation or key costs no bytes.
TEST(AgentControlProto, HelloWithoutGenerationOrKeySendsNeitherField) {
  Hello hello;
  hello.set_agent_name("agent-1");
  hello.set_agent_version("quarn-waf-agent/dev");
  hello.set_hostname("h");
  hello.set_agent_kind("waf");
  // Each field is a tag, a length and the text. The tag is the number times 8 plus wire type 2:
  // field 1 gives 0x0a, field 7 gives 0x3a, and 0x13 is the 19 bytes of the version. The pieces
  // are joined at run time because a hex escape takes in every hex digit after it: "\x07" directly
  // before "agent-1" in one literal would swallow the a.
  std::string want = std::string("\x0a\x07") + "agent-1" + "\x12\x13" + "quarn-waf-agent/dev" + "\x1a\x01" + "h" +
                     "\x3a\x03" + "waf";
  EXPECT_EQ(hello.SerializeAsString(), want);
  EXPECT_EQ(Hello().SerializeAsString(), "");

  AgentMessage envelope;
  *envelope.mutable_hello() = hello;
  // The length fits one byte because the inner message has 38 bytes; from 128 on, the varint would
  // need two.
  EXPECT_EQ(envelope.SerializeAsString(), "\x0a" + std::string(1, static_cast<char>(want.size())) + want);

  hello.set_bundle_generation(7);
  hello.set_host_key("k");
  // Fields are written in number order, so 4 and 6 go before agent_kind, field 7. Its 5 bytes
  // (tag, length, "waf") are cut from the end and added again last. 0x20 is field 4 with wire type
  // 0, a varint.
  EXPECT_EQ(hello.SerializeAsString(), want.substr(0, want.size() - 5) + "\x20\x07" + "\x32\x01k" + "\x3a\x03waf");
}

TEST(AgentControlProto, JSONNamesAreLowerCamelCase) {
  Hello hello;
  hello.set_agent_name("a");
  hello.set_bundle_generation(3);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(hello, &json).ok());
  // The JSON mapping quotes 64-bit integers, since many JSON readers hold numbers as doubles, and
  // omits fields at their default.
  EXPECT_EQ(json, R"({"agentName":"a","bundleGeneration":"3"})");
  Heartbeat hb;
  hb.set_host_info_json("{}");
  json.clear();
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(hb, &json).ok());
  // Bytes fields become base64: the two bytes of "{}" give "e30=".
  EXPECT_EQ(json, R"({"hostInfoJson":"e30="})");
}

TEST(AgentControlProto, ReservedFieldsAndEmptyEnvelopesDecode) {
  // Hello with agent_name "a" and field 5 ("waf_key") as a string.
  Hello hello;
  // 0x2a is field 5 with wire type 2. The parser keeps it as an unknown field, so a sender that
  // still writes it is accepted and its value does not end up in host_key, field 6.
  ASSERT_TRUE(hello.ParseFromString(std::string("\x0a\x01" "a" "\x2a\x02" "kk", 7)));
  EXPECT_EQ(hello.agent_name(), "a");
  EXPECT_EQ(hello.host_key(), "");
  // KeyRotation with new_host_key "n" and field 3 ("new_waf_keys").
  KeyRotation rotation;
  ASSERT_TRUE(rotation.ParseFromString(std::string("\x12\x01" "n" "\x1a\x01" "x", 6)));
  EXPECT_EQ(rotation.new_host_key(), "n");

  ServerMessage server;
  // Zero bytes are a valid encoding of an empty message, so a successful parse does not prove that
  // a member arrived; kind_case() does.
  ASSERT_TRUE(server.ParseFromString(""));
  EXPECT_EQ(server.kind_case(), ServerMessage::KIND_NOT_SET);
  EXPECT_FALSE(server.has_welcome());
  EXPECT_FALSE(server.has_bundle());
  // Reading through an unset member gives defaults and does not set it.
  EXPECT_EQ(server.welcome().agent_id(), "");
  EXPECT_EQ(server.bundle().generation(), 0);
  EXPECT_EQ(server.bundle().bundle_json(), "");
  EXPECT_EQ(server.self_update().sha256(), "");
  EXPECT_EQ(MemberTypeName(server), "none");

  AgentMessage agent;
  ASSERT_TRUE(agent.ParseFromString(""));
  EXPECT_EQ(agent.kind_case(), AgentMessage::KIND_NOT_SET);
  EXPECT_FALSE(agent.has_hello());
  EXPECT_EQ(agent.decision().categories_size(), 0);
  EXPECT_EQ(MemberTypeName(agent), "none");
}

TEST(AgentControlProto, GarbageAndTruncatedBytesFailCleanly) {
  // Lengths are passed explicitly, so the strings hold exactly these bytes. The first claims 5
  // bytes of content and has 2; in the fourth, 0x80 announces a further byte that never comes.
  const std::string cases[] = {
      std::string("\x0a\x05" "ab", 4),   // length beyond the end
      std::string("\xff\xff\xff\xff", 4),  // bad tag varint
      std::string("\x0a", 1),              // tag without length
      std::string("\x08\x80", 2),          // truncated varint
      std::string("\x0f", 1),              // end-group without start
  };
  for (const auto& bytes : cases) {
    ServerMessage s;
    AgentMessage a;
    // Both envelopes must refuse each input, and PrintToString makes the unprintable bytes
    // readable in a failure.
    EXPECT_FALSE(s.ParseFromString(bytes)) << testing::PrintToString(bytes);
    EXPECT_FALSE(a.ParseFromString(bytes)) << testing::PrintToString(bytes);
  }
}

TEST(AgentControlProto, MemberTypeNameNamesTheMemberThatArrived) {
  // Lambdas without captures convert to plain function pointers. Calling mutable_*() is enough to
  // select a member, even if none of its fields is set.
  struct Case {
    void (*set)(ServerMessage&);
    const char* name;
  } cases[] = {
      {[](ServerMessage& m) { m.mutable_welcome(); }, "Welcome"},
      {[](ServerMessage& m) { m.mutable_bundle(); }, "BundleUpdate"},
      {[](ServerMessage& m) { m.mutable_key_rotation(); }, "KeyRotation"},
      {[](ServerMessage& m) { m.mutable_ping(); }, "Ping"},
      {[](ServerMessage& m) { m.mutable_fetch_security_data(); }, "FetchSecurityData"},
      {[](ServerMessage& m) { m.mutable_self_update(); }, "SelfUpdate"},
  };
  for (const auto& c : cases) {
    ServerMessage m;
    c.set(m);
    EXPECT_EQ(MemberTypeName(m), c.name);
  }
  AgentMessage a;
  a.mutable_ack()->set_ok(true);
  EXPECT_EQ(MemberTypeName(a), "CommandAck");
  // Selecting another member of the oneof clears the ack, so the name follows the latest one.
  a.mutable_decision();
  EXPECT_EQ(MemberTypeName(a), "WAFDecisionEvent");
}

}  // namespace
}  // namespace quarn::agent::v1

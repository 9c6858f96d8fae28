/*
 * Pins down what the stack client puts on the wire and what it makes of the answers, without a
 * server: requests are built in memory and compared piece by piece, and replies are literals
 * handed straight to the parsers. The fixed ids below feed both directions, as ObjId values going
 * into the builders and as base58 text in the expected headers and bodies. Most tests walk a local
 * table, so a new case is usually a new row. The tests share nothing but constants, so they can
 * run in any order.
 */
#include "stack/client_wire.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "stack/device_file.h"

namespace stack::wire {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Makes a recognisable id from one number: id_of(4) is the standard marker byte followed by 31
// bytes of 4. Different fills give different ids, which is what lets a test notice two ids that
// were swapped.
ObjId id_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  // Has to follow the fill, which writes all 32 bytes and would overwrite the marker.
  b[0] = ObjId::kStandardMarker;
  return ObjId(b);
}

// One id per role, no two alike, so that a request with, say, the owner where the target belongs
// fails its comparison.
const ObjId kClientDec = id_of(1);
const ObjId kOtherDec = id_of(2);
const ObjId kTarget = id_of(3);
const ObjId kObject = id_of(4);
const ObjId kOwner = id_of(5);
// The base58 forms are computed from the ids above during static initialisation, which runs in
// order of definition within a source file. They must stay below those ids.
const std::string D = kClientDec.to_base58();
const std::string D2 = kOtherDec.to_base58();
const std::string T = kTarget.to_base58();
const std::string O = kObject.to_base58();
const std::string W = kOwner.to_base58();

// A finished request next to the parts expected of it. The builder runs while the table is being
// made, so by the time a test loops over the rows only comparisons are left.
struct RequestCase {
  std::string label;
  HttpRequest req;
  HttpMethod method;
  std::string target;
  Headers headers;  // the whole list, in order
  std::string body;
  std::string content_type;
};

// Builds the table of requests with their exact wire form. Headers and JSON bodies are compared as
// text, so the order of headers and of JSON keys counts, as does the choice between null and a key
// that is left out.
std::vector<RequestCase> request_cases() {
  // Names an application other than the client's, so the expected cyfs-dec-id is D2 and not D. The
  // path shows encoding by byte: the space becomes %20 and the two UTF-8 bytes of the last letter
  // become %C3%BC.
  NonCommon full{"/a b/ü", "src", kOtherDec, NonApiLevel::Non, kTarget, 5};
  // Two scopes: `env` has both optional ids, `plain` has neither. For `plain` the expected
  // requests drop the two target headers altogether, while the JSON of a create request still
  // lists both keys as null.
  OpEnvScope env{kClientDec, 7, kOtherDec, kTarget};
  OpEnvScope plain{kClientDec, 9, std::nullopt, std::nullopt};
  // The "common" object of requests inside an open environment, ending in the sid. The create rows
  // spell out their own, because no sid exists yet at that point and the key is absent there.
  const std::string env_common = R"({"dec_id":")" + D + R"(","target_dec_id":")" + D2 +
                                 R"(","target":")" + T + R"(","flags":0,"sid":7})";
  // Headers shared by the requests on `env`, in the order they are sent. The empty third value is
  // a slot that with_action fills in.
  const Headers env_head = {{"cyfs-dec-id", D},         {"cyfs-flags", "0"},
                            {"cyfs-op-env-action", ""}, {"cyfs-target-dec-id", D2},
                            {"cyfs-target", T},         {"cyfs-op-env-sid", "7"}};
  // Returns a copy of env_head with the action set and any further headers placed after the sid.
  // For "get-by-key" with one extra that makes seven headers, the key last. Working on a copy
  // keeps one row from changing the next.
  auto with_action = [&](std::string action, Headers extra = {}) {
    Headers h = env_head;
    // Index 2 is the position of cyfs-op-env-action in env_head; a header inserted before it there
    // means changing this number too.
    h[2].second = std::move(action);
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };

  // Sets just the owner and the path, so the matching row records the defaults: level "ndc", flags
  // 0, a chunk size of 4194304, and null or an empty list for the rest.
  PublishFileRequest minimal_publish;
  minimal_publish.owner = kOwner;
  minimal_publish.local_path = "/f";

  PublishFileRequest pub;
  pub.owner = kOwner;
  pub.local_path = "/tmp/ppp/a dir";
  pub.access = AccessString::full();
  pub.file_id = kObject;
  pub.target = kTarget;
  // The comma inside the second item is deliberate. The header joins items with commas, so that
  // one has to travel as "r/1,x%2Cy" to remain two items; the JSON body has a real array and keeps
  // "x,y" unchanged.
  pub.referer_object = {"r/1", "x,y"};
  pub.req_path = "/req";
  pub.flags = 1;

  // Points that are easy to miss in the rows: paths are percent-encoded in headers but plain in
  // JSON, so the space in "/tmp/ppp/a dir" stays. An access value is sent as a decimal number.
  // When it is not given, publishing writes "access":null, whereas creating an environment leaves
  // the key out. The body of the put row starts with a zero byte, so its string needs the explicit
  // length 3; without it the text would end at once.
  return {
      {"get object, every optional item",
       get_object_request(kClientDec, kObject, "x/y z", full),
       HttpMethod::Get,
       "/non/",
       {{"cyfs-dec-id", D2},
        {"cyfs-req-path", "/a%20b/%C3%BC"},
        {"cyfs-non-action", "get-object"},
        {"cyfs-api-level", "non"},
        {"cyfs-target", T},
        {"cyfs-source", "src"},
        {"cyfs-flags", "5"},
        {"cyfs-object-id", O},
        {"cyfs-inner-path", "x/y%20z"}},
       "",
       ""},
      {"get object, defaults: the client's own application",
       get_object_request(kClientDec, kObject, std::nullopt, {}),
       HttpMethod::Get,
       "/non/",
       {{"cyfs-dec-id", D},
        {"cyfs-non-action", "get-object"},
        {"cyfs-api-level", "noc"},
        {"cyfs-flags", "0"},
        {"cyfs-object-id", O}},
       "",
       ""},
      {"put object with bytes and access",
       put_object_request(kClientDec, kObject, std::vector<std::uint8_t>{0, 'a', 0xFF},
                          AccessString::default_value(), {}),
       HttpMethod::Put,
       "/non/",
       {{"cyfs-dec-id", D},
        {"cyfs-non-action", "put-object"},
        {"cyfs-api-level", "noc"},
        {"cyfs-flags", "0"},
        {"cyfs-access", "14680031"},
        {"cyfs-object-id", O}},
       std::string("\0a\xFF", 3),
       "application/octet-stream"},
      {"update object meta: no body",
       put_object_request(kClientDec, kObject, std::nullopt, AccessString::full(), {}),
       HttpMethod::Put,
       "/non/",
       {{"cyfs-dec-id", D},
        {"cyfs-non-action", "put-object"},
        {"cyfs-api-level", "noc"},
        {"cyfs-flags", "0"},
        {"cyfs-access", "16777215"},
        {"cyfs-object-id", O}},
       "",
       ""},
      {"delete object",
       delete_object_request(kClientDec, kObject, "p", {}),
       HttpMethod::Delete,
       "/non/",
       {{"cyfs-dec-id", D},
        {"cyfs-non-action", "delete-object"},
        {"cyfs-api-level", "noc"},
        {"cyfs-flags", "0"},
        {"cyfs-object-id", O},
        {"cyfs-inner-path", "p"}},
       "",
       ""},
      {"local device",
       device_request(kClientDec),
       HttpMethod::Get,
       "/util/device",
       {{"cyfs-dec-id", D}, {"cyfs-flags", "0"}},
       "",
       ""},
      {"resolve ood",
       resolve_ood_request(kClientDec, kObject, kOwner, kTarget, 3),
       HttpMethod::Get,
       "/util/resolve_ood",
       {{"cyfs-dec-id", D},
        {"cyfs-target", T},
        {"cyfs-flags", "3"},
        {"cyfs-object-id", O},
        {"cyfs-owner-id", W}},
       "",
       ""},
      {"cache statistics",
       noc_stat_request(kClientDec, std::nullopt, 0),
       HttpMethod::Get,
       "/util/noc_info",
       {{"cyfs-dec-id", D}, {"cyfs-flags", "0"}},
       "",
       ""},
      {"publish local file",
       publish_file_request(kClientDec, pub),
       HttpMethod::Post,
       "/trans/file",
       {{"cyfs-dec-id", D},
        {"cyfs-req-path", "/req"},
        {"cyfs-api-level", "ndc"},
        {"cyfs-target", T},
        {"cyfs-referer-object", "r/1,x%2Cy"},
        {"cyfs-flags", "1"}},
       R"({"common":{"req_path":"/req","dec_id":")" + D + R"(","level":"ndc","target":")" + T +
           R"(","referer_object":["r/1","x,y"],"flags":1},"owner":")" + W +
           R"(","local_path":"/tmp/ppp/a dir","chunk_size":4194304,"chunk_method":0,)"
           R"("access":16777215,"file_id":")" +
           O + R"(","dirs":null})",
       "application/json"},
      {"publish with defaults",
       publish_file_request(kClientDec, minimal_publish),
       HttpMethod::Post,
       "/trans/file",
       {{"cyfs-dec-id", D}, {"cyfs-api-level", "ndc"}, {"cyfs-flags", "0"}},
       R"({"common":{"req_path":null,"dec_id":")" + D +
           R"(","level":"ndc","target":null,"referer_object":[],"flags":0},"owner":")" + W +
           R"(","local_path":"/f","chunk_size":4194304,"chunk_method":0,"access":null,)"
           R"("file_id":null,"dirs":null})",
       "application/json"},
      {"create path environment for another application",
       create_op_env_request(env, "path", std::nullopt),
       HttpMethod::Post,
       "/root-state/op-env",
       {{"cyfs-dec-id", D},
        {"cyfs-target-dec-id", D2},
        {"cyfs-target", T},
        {"cyfs-flags", "0"},
        {"cyfs-root-state-aciton", "create-op-env"}},
       R"({"common":{"dec_id":")" + D + R"(","target_dec_id":")" + D2 + R"(","target":")" + T +
           R"(","flags":0},"op_env_type":"path"})",
       "application/json"},
      {"create single environment with access",
       create_op_env_request(plain, "single", AccessString::full()),
       HttpMethod::Post,
       "/root-state/op-env",
       {{"cyfs-dec-id", D}, {"cyfs-flags", "0"}, {"cyfs-root-state-aciton", "create-op-env"}},
       R"({"common":{"dec_id":")" + D +
           R"(","target_dec_id":null,"target":null,"flags":0},"op_env_type":"single",)"
           R"("access":16777215})",
       "application/json"},
      {"get by path", get_by_path_request(env, "/vood/a b"), HttpMethod::Get,
       "/root-state/op-env/map", with_action("get-by-key", {{"cyfs-op-env-key", "/vood/a%20b"}}),
       "", ""},
      {"set with path", set_with_path_request(env, "/vood/x", kObject, kOwner, false),
       HttpMethod::Put, "/root-state/op-env/map", with_action("set-with-key"),
       R"({"common":)" + env_common + R"(,"path":null,"key":"/vood/x","value":")" + O +
           R"(","prev_value":")" + W + R"(","auto_insert":false})",
       "application/json"},
      {"remove with path", remove_with_path_request(env, "/vood/x", std::nullopt),
       HttpMethod::Delete, "/root-state/op-env/map", with_action("remove-with-key"),
       R"({"common":)" + env_common + R"(,"path":null,"key":"/vood/x","prev_value":null})",
       "application/json"},
      {"commit", commit_request(env), HttpMethod::Post, "/root-state/op-env/transaction",
       with_action("commit"), R"({"common":)" + env_common + "}", "application/json"},
      {"abort", abort_request(env), HttpMethod::Delete, "/root-state/op-env/transaction",
       with_action("abort"), R"({"common":)" + env_common + "}", "application/json"},
      {"load", load_request(env, kObject), HttpMethod::Post, "/root-state/op-env/init/target",
       with_action("load"), R"({"common":)" + env_common + R"(,"target":")" + O + R"("})",
       "application/json"},
      {"list, no target",
       list_request(plain),
       HttpMethod::Get,
       "/root-state/op-env/list",
       {{"cyfs-dec-id", D},
        {"cyfs-flags", "0"},
        {"cyfs-op-env-action", "list"},
        {"cyfs-op-env-sid", "9"}},
       "",
       ""},
  };
}

// Compares the header lists as whole vectors, so a missing, extra, repeated or misplaced header
// fails. The content type is checked on its own because the builders keep it outside the header
// list.
TEST(ClientWire, RequestsCarryTheirHeadersInOrderAndTheirBodies) {
  for (const auto& c : request_cases()) {
    // EXPECT failures do not stop the loop, so several rows can fail in one run; the label tells
    // them apart.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.req.method, c.method);
    EXPECT_EQ(c.req.target, c.target);
    EXPECT_EQ(c.req.headers, c.headers);
    EXPECT_EQ(c.req.body, c.body);
    EXPECT_EQ(c.req.content_type, c.content_type);
  }
}

// The operation is not part of RequestCase, since it is never sent, so it is checked here. A
// builder that forgot to set it would report GetDevice, the default of HttpRequest, and fail in
// every row but the first.
TEST(ClientWire, EachRequestIsTaggedWithItsOperation) {
  const OpEnvScope env{kClientDec, 7, std::nullopt, std::nullopt};
  PublishFileRequest publish;
  publish.owner = kOwner;
  const std::pair<HttpRequest, Operation> cases[] = {
      {device_request(kClientDec), Operation::GetDevice},
      {get_object_request(kClientDec, kObject, std::nullopt, {}), Operation::GetObject},
      {put_object_request(kClientDec, kObject, std::nullopt, std::nullopt, {}),
       Operation::PutObject},
      {delete_object_request(kClientDec, kObject, std::nullopt, {}), Operation::DeleteObject},
      {resolve_ood_request(kClientDec, kObject, std::nullopt, std::nullopt, 0),
       Operation::ResolveOod},
      {noc_stat_request(kClientDec, std::nullopt, 0), Operation::NocStat},
      {publish_file_request(kClientDec, publish), Operation::PublishFile},
      {create_op_env_request(env, "path", std::nullopt), Operation::CreateOpEnv},
      {get_by_path_request(env, "/a"), Operation::GetByPath},
      {set_with_path_request(env, "/a", kObject, std::nullopt, true), Operation::SetWithPath},
      {remove_with_path_request(env, "/a", std::nullopt), Operation::RemoveWithPath},
      {commit_request(env), Operation::Commit},
      {abort_request(env), Operation::Abort},
      {load_request(env, kObject), Operation::Load},
      {list_request(env), Operation::List},
  };
  // The target narrows a failure down without naming the builder: get, set and remove by path
  // share one target, as do the three object requests.
  for (const auto& [req, op] : cases) EXPECT_EQ(req.operation, op) << req.target;
}

// What an observer is told of an exchange by the code it failed with: the node's metrics count
// the stack as reachable or not by it.
TEST(ClientWire, ExchangeOutcomeOfEachCode) {
  // Five connection codes count as Unreachable. Timeout has an outcome of its own, and IoError
  // counts as a plain Error although it is listed beside the connection codes. The last row uses a
  // code made from a bare number instead of a named one.
  const std::pair<StackErrorCode, ExchangeOutcome> codes[] = {
      {StackErrorCode::Ok, ExchangeOutcome::Ok},
      {StackErrorCode::Timeout, ExchangeOutcome::Timeout},
      {StackErrorCode::NotFound, ExchangeOutcome::Error},
      {StackErrorCode::ConnectionRefused, ExchangeOutcome::Unreachable},
      {StackErrorCode::ConnectionReset, ExchangeOutcome::Unreachable},
      {StackErrorCode::ConnectionAborted, ExchangeOutcome::Unreachable},
      {StackErrorCode::NotConnected, ExchangeOutcome::Unreachable},
      {StackErrorCode::ConnectFailed, ExchangeOutcome::Unreachable},
      {StackErrorCode::IoError, ExchangeOutcome::Error},
      {StackErrorCode::InvalidData, ExchangeOutcome::Error},
      {code_from_number(1000), ExchangeOutcome::Error}};
  for (auto [code, outcome] : codes) EXPECT_EQ(exchange_outcome(code), outcome) << code_name(code);
}

// Encoding goes byte by byte with upper-case hex digits. '%' is encoded as well, so a path must be
// encoded exactly once: "%20" passed in would come out as "%2520". The slash is kept so that the
// path keeps its segments.
TEST(ClientWire, PercentEncodingKeepsUnreservedAndSlash) {
  struct {
    std::string in, out;
  } cases[] = {
      {"/vood/AZaz09-._~", "/vood/AZaz09-._~"},
      {"a b", "a%20b"},
      {"%", "%25"},
      {"?#&=+,;:@", "%3F%23%26%3D%2B%2C%3B%3A%40"},
      {"\xC3\xBC", "%C3%BC"},
      {std::string("\0\n\x7F", 3), "%00%0A%7F"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_path(c.in), c.out) << c.in;
}

// A row without an Endpoint must be refused. The accepted rows show the clean-up: the scheme
// matches in any case, the brackets of an IPv6 host are removed, and a trailing slash is dropped,
// so that "/api" followed by "/non/" does not double it. Port 99999 must be refused rather than
// cut to 16 bits, which would quietly give 34463.
TEST(ClientWire, Endpoints) {
  struct {
    std::string text;
    std::optional<Endpoint> want;
  } cases[] = {
      {"http://127.0.0.1:1318", Endpoint{"127.0.0.1", 1318, ""}},
      {"http://127.0.0.1:1318/", Endpoint{"127.0.0.1", 1318, ""}},
      {"http://localhost", Endpoint{"localhost", 80, ""}},
      {"HTTP://[::1]:99/api/", Endpoint{"::1", 99, "/api"}},
      {"https://127.0.0.1:1318", std::nullopt},
      {"ws://127.0.0.1:1319", std::nullopt},
      {"127.0.0.1:1318", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:99999", std::nullopt},
      {"http://u:p@127.0.0.1:1318", std::nullopt},
      {"http://127.0.0.1:1318/?q=1", std::nullopt},
      {"http://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_endpoint(c.text);
    if (c.want) {
      // ASSERT leaves the test at the first failing row, which keeps value() below from being
      // called on an error. The error text is evaluated only when the assertion fails, so calling
      // error() here is fine.
      ASSERT_TRUE(got.has_value()) << c.text << " " << got.error().to_string();
      EXPECT_EQ(got.value(), *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().code(), StackErrorCode::InvalidParam);
    }
  }
}

// The JSON "code" may be a number or a decimal string. An unlisted number such as 9999 still
// counts as the error form and gives Unknown with its message kept, while "abc" or "-1" does not
// count and leaves the decision to the status. A missing "msg" gives an empty message.
TEST(ClientWire, ErrorReplies) {
  struct {
    unsigned status;
    std::string body;
    StackErrorCode code;
    std::string msg;  // exact, or a prefix when it ends in '*'
  } cases[] = {
      {404, R"({"code":"4","msg":"no such object"})", StackErrorCode::NotFound, "no such object"},
      // The JSON code wins over the status.
      {500, R"({"code":"12","msg":"other app"})", StackErrorCode::PermissionDenied, "other app"},
      {500, R"({"code":35})", StackErrorCode::ConnectFailed, ""},
      {500, R"({"code":"9999","msg":"x"})", StackErrorCode::Unknown, "x"},
      // Not the error form: derived from the status.
      {400, "", StackErrorCode::InvalidParam, "http status 400"},
      {403, "nope", StackErrorCode::PermissionDenied, "http status 403: nope"},
      {404, R"({"msg":"no code"})", StackErrorCode::NotFound, "http status 404*"},
      {409, R"({"code":"abc"})", StackErrorCode::AlreadyExists, "http status 409*"},
      {413, R"({"code":"-1"})", StackErrorCode::OutOfLimit, "http status 413*"},
      {501, R"(["code","4"])", StackErrorCode::NotSupport, "http status 501*"},
      {503, "{", StackErrorCode::ConnectFailed, "http status 503: {"},
      {504, "", StackErrorCode::Timeout, "http status 504"},
      {500, "", StackErrorCode::Failed, "http status 500"},
      {302, "", StackErrorCode::Failed, "http status 302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    StackError e = error_from_reply(c.status, c.body);
    EXPECT_EQ(e.code(), c.code);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // For "http status 404*" the star is cut off and the message must begin with the remaining 15
    // characters.
    if (!c.msg.empty() && c.msg.back() == '*')
      EXPECT_EQ(e.msg().rfind(c.msg.substr(0, c.msg.size() - 1), 0), 0u) << e.msg();
    else
      EXPECT_EQ(e.msg(), c.msg);
  }
  // A large error page is cut short in the message.
  EXPECT_LT(error_from_reply(500, std::string(100000, 'x')).msg().size(), 1000u);
}

// The message reaches logs and JSON replies: a page in UTF-8 is cut between characters, at
// whichever offset its two- to four-byte characters fall.
TEST(ClientWire, LongErrorPageIsCutBetweenCharacters) {
  for (std::string ch : {"\u00e9", "\u20ac", "\U0001F600"}) {
    // Shifts the characters by 0 to 3 bytes. Wherever the limit lies, a four-byte character can
    // straddle it in at most four ways, so these shifts reach each of them. With three-byte
    // characters, a cut at byte 300, for instance, falls between two of them for a shift of 0 but
    // inside one for a shift of 1.
    for (std::size_t lead = 0; lead < 4; ++lead) {
      std::string page(lead, 'x');
      while (page.size() < 1000) page += ch;
      const std::string msg = error_from_reply(502, page).msg();
      EXPECT_TRUE(common::is_valid_utf8(msg)) << ch << " after " << lead << " bytes";
      // A message that dropped the page entirely would also be valid UTF-8; the lower bound makes
      // sure a useful part of it is kept.
      EXPECT_GT(msg.size(), 250u);
    }
  }
}

// Goes from status to code and back, which works only while each of these statuses has a code to
// itself: 404 gives NotFound, and NotFound gives 404. The other direction loses detail:
// InvalidData is answered with 500, and 500 reads back as Failed.
TEST(ClientWire, StatusAndCodeTablesAreInverse) {
  for (unsigned status : {400u, 403u, 404u, 409u, 413u, 501u, 503u, 504u})
    EXPECT_EQ(status_for_code(code_for_status(status)), status);
  EXPECT_EQ(status_for_code(StackErrorCode::InvalidData), 500u);
  EXPECT_EQ(status_for_code(StackErrorCode::Failed), 500u);
}

// A 200 reply without headers, so the JSON parsers have to work from the body alone, with no
// Content-Type to go by.
HttpReply json_reply(std::string body) {
  return HttpReply{200, {}, std::move(body)};
}

TEST(ClientWire, JsonRepliesParse) {
  auto ood = parse_resolve_ood(json_reply(R"({"device_list":[")" + O + R"(",")" + T + R"("]})"));
  ASSERT_TRUE(ood.has_value());
  EXPECT_EQ(ood.value(), (std::vector<ObjId>{kObject, kTarget}));

  // The count is the largest 64-bit unsigned value. Read by way of a double it would be rounded up
  // to 2^64 and no longer fit, so this row requires true integer parsing. The unknown "extra" key
  // must be ignored.
  auto stat = parse_noc_stat(
      json_reply(R"({"stat":{"count":18446744073709551615,"storage_size":0},"extra":1})"));
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->count, 18446744073709551615u);
  EXPECT_EQ(stat->storage_size, 0u);

  EXPECT_EQ(parse_publish_file(json_reply(R"({"file_id":")" + O + R"("})")).value(), kObject);
  EXPECT_EQ(parse_create_op_env(json_reply(R"({"sid":42})")).value(), 42u);
  // The result has two layers: the outer one tells success from failure, the inner one tells an id
  // from none. An absent key and a null both succeed with nothing inside, whereas a value of the
  // wrong type is an error.
  EXPECT_EQ(parse_optional_id(json_reply(R"({"value":")" + O + R"("})"), "value").value(), kObject);
  EXPECT_EQ(parse_optional_id(json_reply("{}"), "value").value(), std::nullopt);
  EXPECT_EQ(parse_optional_id(json_reply(R"({"prev_value":null})"), "prev_value").value(),
            std::nullopt);

  auto commit =
      parse_commit(json_reply(R"({"root":")" + O + R"(","dec_root":")" + T + R"(","revision":3})"));
  ASSERT_TRUE(commit.has_value());
  // The two roots are different ids, so reading one key into the other field would show.
  EXPECT_EQ(commit->root, kObject);
  EXPECT_EQ(commit->dec_root, kTarget);
  EXPECT_EQ(commit->revision, 3u);

  // Entries of other kinds are passed over.
  auto list =
      parse_list(json_reply(R"({"result":[{"content_type":"map","key":"a","value":")" + O +
                            R"("},{"content_type":"set","value":")" + T +
                            R"("},{"content_type":"map","key":"","value":")" + T + R"("}]})"));
  ASSERT_TRUE(list.has_value());
  // Stops before the indexing below if the size is off. The skipped "set" entry has no "key", so
  // the parser must look at the kind before it asks for one. An empty key is a valid name and is
  // kept.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_EQ((*list)[0].id, kObject);
  EXPECT_EQ((*list)[1].name, "");
  EXPECT_EQ((*list)[1].id, kTarget);
}

// Runs bodies with one fault or another through each JSON parser. Numbers are not converted: a
// quoted, negative or fractional count is refused, and so is a sid of 0. "11" consists of valid
// base58 digits but is far too short for an id. A list entry with no "content_type" is an error,
// unlike one of another kind, which is passed over.
TEST(ClientWire, MalformedJsonRepliesAreInvalidData) {
  using Parse = std::function<bool(const HttpReply&)>;
  // The parsers return different result types. Reducing each to a yes or no gives them one
  // signature, so a single table can hold them all.
  auto ok = [](auto r) { return r.has_value(); };
  Parse ood = [&](const HttpReply& r) { return ok(parse_resolve_ood(r)); };
  Parse stat = [&](const HttpReply& r) { return ok(parse_noc_stat(r)); };
  Parse publish = [&](const HttpReply& r) { return ok(parse_publish_file(r)); };
  Parse sid = [&](const HttpReply& r) { return ok(parse_create_op_env(r)); };
  Parse value = [&](const HttpReply& r) { return ok(parse_optional_id(r, "value")); };
  Parse commit = [&](const HttpReply& r) { return ok(parse_commit(r)); };
  Parse list = [&](const HttpReply& r) { return ok(parse_list(r)); };
  struct {
    // Points at one of the local wrappers above, which outlive the table.
    Parse* parse;
    std::string body;
  } cases[] = {
      {&ood, ""},
      {&ood, "not json"},
      {&ood, "[]"},
      {&ood, R"({"device_list":"x"})"},
      {&ood, R"({"device_list":[1]})"},
      {&ood, R"({"device_list":["notbase58!"]})"},
      {&ood, R"({"device_list":["11"]})"},
      {&stat, R"({})"},
      {&stat, R"({"stat":[]})"},
      {&stat, R"({"stat":{"count":"5","storage_size":0}})"},
      {&stat, R"({"stat":{"count":-1,"storage_size":0}})"},
      {&stat, R"({"stat":{"count":1.5,"storage_size":0}})"},
      {&stat, R"({"stat":{"count":1}})"},
      {&publish, R"({"file_id":null})"},
      {&publish, R"({"file_id":42})"},
      {&sid, R"({"sid":0})"},
      {&sid, R"({"sid":"1"})"},
      {&sid, R"({})"},
      {&value, R"({"value":7})"},
      {&value, R"({"value":"zz"})"},
      {&commit, R"({"root":")" + O + R"(","dec_root":")" + O + R"("})"},
      {&commit, R"({"root":")" + O + R"(","revision":1})"},
      {&list, R"({"result":{}})"},
      {&list, R"({"result":[1]})"},
      {&list, R"({"result":[{"key":"a","value":")" + O + R"("}]})"},
      {&list, R"({"result":[{"content_type":"map","value":")" + O + R"("}]})"},
      {&list, R"({"result":[{"content_type":"map","key":"a"}]})"},
      {&list, R"({"result":[{"content_type":"map","key":1,"value":")" + O + R"("}]})"},
  };
  for (const auto& c : cases) EXPECT_FALSE((*c.parse)(json_reply(c.body))) << c.body;
  // The code is InvalidData throughout; spot-check a few kinds of fault.
  EXPECT_EQ(parse_noc_stat(json_reply("{")).error().code(), StackErrorCode::InvalidData);
  EXPECT_EQ(parse_list(json_reply(R"({"result":[2]})")).error().code(),
            StackErrorCode::InvalidData);
  EXPECT_EQ(parse_commit(json_reply("{}")).error().code(), StackErrorCode::InvalidData);
}

TEST(ClientWire, ObjectReplies) {
  // The metadata of an object travels in headers and its bytes in the body. The id header is
  // written in capitals here to check that names match in any case, and the body contains a zero
  // byte, hence the explicit length.
  HttpReply get{200,
                {{"Content-Type", "application/octet-stream"},
                 {"CYFS-Object-Id", O},
                 {"cyfs-object-update-time", "13300000000000000"},
                 {"cyfs-attributes", "3"}},
                std::string("\x01\x00\x02", 3)};
  auto g = parse_get_object(get);
  ASSERT_TRUE(g.has_value()) << g.error().to_string();
  EXPECT_EQ(g->object_id, kObject);
  EXPECT_EQ(g->object_raw, (std::vector<std::uint8_t>{1, 0, 2}));
  EXPECT_EQ(g->update_time, 13300000000000000u);
  // The reply has no expiry header, which is no error: the field just stays empty. The object id,
  // by contrast, is required, as the first row of bad_get shows.
  EXPECT_EQ(g->expires_time, std::nullopt);
  EXPECT_EQ(g->attributes, 3u);

  // The last three rows carry a valid id, so the id is not what they fail on. Numbers must be
  // plain digits from end to end, which rules out "-1" and the trailing space in "1 ". The
  // attributes value is 2^32, one more than 32 bits can hold, and must be refused rather than wrap
  // to 0.
  struct {
    Headers headers;
  } bad_get[] = {
      {{}},
      {{{"cyfs-object-id", "??"}}},
      {{{"cyfs-object-id", O}, {"cyfs-object-update-time", "-1"}}},
      {{{"cyfs-object-id", O}, {"cyfs-object-expires-time", "1 "}}},
      {{{"cyfs-object-id", O}, {"cyfs-attributes", "4294967296"}}},
  };
  for (const auto& c : bad_get) {
    auto r = parse_get_object(HttpReply{200, c.headers, ""});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), StackErrorCode::InvalidData);
  }

  // The result text is handed on as received; without its header the reply is an error.
  auto put = parse_put_object(HttpReply{200, {{"cyfs-result", "Accept"}}, ""});
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->result, "Accept");
  EXPECT_FALSE(parse_put_object(HttpReply{200, {}, ""}).has_value());

  // An empty body means that no object came back, which is a success with nothing inside; a body
  // with content is returned as its bytes.
  EXPECT_EQ(parse_delete_object(HttpReply{200, {}, ""}).value(), std::nullopt);
  EXPECT_EQ(parse_delete_object(HttpReply{200, {}, "ab"}).value(),
            (std::vector<std::uint8_t>{'a', 'b'}));
}

TEST(ClientWire, DeviceReply) {
  // Encodes a freshly made device and uses the bytes as the reply. No headers are sent, so the
  // parser has to get the id and the owner from the body alone.
  auto identity = new_device_identity(kOwner, "ood", 13300000000000000u);
  auto bytes = identity.device.to_vec().value();
  HttpReply reply{200, {}, std::string(bytes.begin(), bytes.end())};
  auto d = parse_device(reply);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  EXPECT_EQ(d->device_id, identity.device.object_id().value());
  EXPECT_EQ(d->owner, kOwner);
  // The raw bytes must equal the body exactly, not merely decode to the same device.
  EXPECT_EQ(d->raw, bytes);

  // Every truncation, and an object of another type, is InvalidData.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // Starts with the empty body at n = 0 and ends one byte short of the full object, so the
    // decoder meets an early end at each possible offset.
    auto t = parse_device(HttpReply{200, {}, std::string(bytes.begin(), bytes.begin() + n)});
    ASSERT_FALSE(t.has_value()) << n;
    EXPECT_EQ(t.error().code(), StackErrorCode::InvalidData);
  }
  // This object is complete and has the same owner, so being cut short cannot be the reason for
  // refusing it; its type has to be.
  auto app = new_app(kOwner, "nimbra-upload").to_vec().value();
  EXPECT_EQ(parse_device(HttpReply{200, {}, std::string(app.begin(), app.end())}).error().code(),
            StackErrorCode::InvalidData);
}

}  // namespace
}  // namespace stack::wire

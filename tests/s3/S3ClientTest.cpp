// The S3 client without a gateway: signing against the published example, and retries
// against a tiny HTTP server on loopback that fails on purpose.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "s3/CS3Client.h"
#include "s3/CS3Signer.h"

namespace fleck::test {
namespace {

TEST(S3SignerTest, MatchesThePublishedGetObjectExampleAndEncodesKeys) {
  const s3::CS3Signer signer("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                             "us-east-1");
  const std::string emptyHash = s3::CS3Signer::sha256Hex("", 0);
  const std::map<std::string, std::string> headers = {{"host", "examplebucket.s3.amazonaws.com"},
                                                      {"range", "bytes=0-9"},
                                                      {"x-amz-content-sha256", emptyHash},
                                                      {"x-amz-date", "20130524T000000Z"}};
  EXPECT_EQ(signer.authorize("GET", "/test.txt", "", headers, emptyHash, "20130524T000000Z"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(s3::CS3Signer::uriEncode("a b/c+d~e\xc3\xa9", true), "a%20b/c%2Bd~e%C3%A9");
  EXPECT_EQ(s3::CS3Signer::uriEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(s3::CS3Signer::formatDate(0), "19700101T000000Z");
}

// Answers each connection with the next reply (the last one repeats); an empty reply
// closes the connection without answering.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies) : replies(std::move(replies)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener, 16), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    endpoint = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread = std::thread([this] {
      for (int connection; (connection = ::accept(listener, nullptr, nullptr)) >= 0;) {
        std::string head;  // requests without a body
        char buffer[4096];
        for (ssize_t got = 1; got > 0 && head.find("\r\n\r\n") == std::string::npos;) {
          got = ::read(connection, buffer, sizeof buffer);
          head.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        }
        const std::string& answer = this->replies[std::min<std::size_t>(
            static_cast<std::size_t>(requests.fetch_add(1)), this->replies.size() - 1)];
        if (::write(connection, answer.data(), answer.size()) < 0) ADD_FAILURE() << "write";
        ::close(connection);
      }
    });
  }
  ~ScriptedServer() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    thread.join();
  }
  static std::string reply(int status, const std::string& code) {
    const std::string body = code.empty() ? "" : "<Error><Code>" + code + "</Code></Error>";
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  const std::vector<std::string> replies;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  std::string endpoint;
  std::atomic<int> requests{0};
  std::thread thread;
};

// Transient failures (503, 500, a dropped connection) are retried up to the limit,
// permanent ones (403) never; a transport error when no server answers.
TEST(S3ClientTest, TransientFailuresAreRetriedBoundedly) {
  const struct {
    std::vector<std::string> replies;
    int status, attempts;
  } cases[] = {
      {{ScriptedServer::reply(503, "SlowDown"), "", ScriptedServer::reply(500, "InternalError"),
        ScriptedServer::reply(200, "")},
       200,
       4},
      {{ScriptedServer::reply(503, "SlowDown")}, 503, 4},
      {{ScriptedServer::reply(403, "AccessDenied"), ScriptedServer::reply(200, "")}, 403, 1},
      {{}, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto server = std::make_unique<ScriptedServer>(c.replies);
    const s3::CS3Client::Settings settings{.endpoint = server->endpoint,
                                           .accessKey = "key",
                                           .secretKey = "secret",
                                           .maxAttempts = c.replies.empty() ? 2 : 4,
                                           .firstBackoffMs = 1};
    if (c.replies.empty()) server.reset();  // nobody listens any more
    s3::CS3Client client(settings);
    const s3::CS3Response response = client.perform({.method = "GET",
                                                     .bucket = "b",
                                                     .key = "k/1",
                                                     .query = {},
                                                     .headers = {},
                                                     .body = {},
                                                     .payloadHash = {}});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.attempts, c.attempts);
    EXPECT_EQ(client.getRetryCount(), static_cast<std::uint64_t>(c.attempts - 1));
    EXPECT_EQ(server ? server->requests.load() : c.attempts, c.attempts);
    EXPECT_EQ(response.transportError.empty(), c.status != 0);
  }
}

}  // namespace
}  // namespace fleck::test

// Name resolution: the netd client against a stand-in daemon in a temporary directory (good
// replies, refusals, cut and hostile replies, time-outs), and which resolver a name or a
// literal goes to when there is or is not a resolver configuration.
#include "base/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/base/netd_standin.h"

namespace {

using namespace std::chrono_literals;
using netdtest::Bytes;

// Gives address and port as text, so that tests can compare whole lists as strings. IPv6 goes in
// brackets, as in [2001:db8::1]:29900, and a family other than AF_INET6 is read as a sockaddr_in.
// The port is held in network order, hence ntohs.
std::string textOf(const base::SocketAddr& a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a.Family() == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
  inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
}

std::vector<std::string> textsOf(const base::ResolveResult& r) {
  std::vector<std::string> out;
  for (const auto& a : r.addrs) out.push_back(textOf(a));
  return out;
}

// A temporary directory holding the stand-in's socket; removed afterwards.
class NetdLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/netd-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and holds
    // the directory's real name afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sock_ = dir_ + "/dnsproxyd";
  }
  // rmdir removes only an empty directory, so both files that a test may leave go first. Not every
  // test makes both, and a failed unlink is ignored.
  void TearDown() override {
    ::unlink(sock_.c_str());
    ::unlink((dir_ + "/resolv.conf").c_str());
    ::rmdir(dir_.c_str());
  }
  // The datagram and UDP hints show up in the request line as socktype 2 and protocol 17, which
  // the expected lines below rely on.
  base::ResolveResult lookup(const std::string& host, std::chrono::milliseconds timeout = 2s) {
    base::ResolveHints hints;
    hints.socktype = SOCK_DGRAM;
    hints.protocol = IPPROTO_UDP;
    return base::netdLookup(host, "29900", hints, sock_, timeout);
  }
  std::string dir_, sock_;
};

// A record whose fields are given one by one, for replies that lie about them.
Bytes oneRecord(uint32_t family, uint32_t addrLen, const Bytes& addr, uint32_t nameLen) {
  Bytes b = netdtest::code("222");
  netdtest::be32(b, 1);
  // Flags, family, socktype, protocol and address length, in the order that netdtest::record
  // writes them. addrLen goes out as given, whatever the size of addr.
  for (uint32_t v : {0u, family, uint32_t{SOCK_DGRAM}, uint32_t{IPPROTO_UDP}, addrLen})
    netdtest::be32(b, v);
  b.insert(b.end(), addr.begin(), addr.end());
  // No name bytes and no end marker follow. A case that expects a complaint about the length
  // itself therefore shows that the length is judged before the bytes it promises are waited for.
  netdtest::be32(b, nameLen);
  return b;
}

TEST_F(NetdLookup, GoodRepliesGiveEveryAddressInOrder) {
  netdtest::standIn netd(sock_);
  ASSERT_TRUE(netd.Ok());
  // IPv4 and IPv6 are mixed so that sorting by family would show. With three addresses addrsReply
  // adds no canonical name; it does so only for a single one, as for six.test.
  netd.Answer("several.test",
              {netdtest::addrsReply({"203.0.113.7", "2001:db8::5", "198.51.100.2"}, 29900)});
  netd.Answer("six.test", {netdtest::addrsReply({"2001:db8::1"}, 29900)});
  base::ResolveResult r = lookup("several.test");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(textsOf(r), (std::vector<std::string>{"203.0.113.7:29900", "[2001:db8::5]:29900",
                                                  "198.51.100.2:29900"}));
  EXPECT_EQ(r.addrs[0].len, sizeof(sockaddr_in));
  EXPECT_EQ(r.addrs[1].len, sizeof(sockaddr_in6));
  EXPECT_EQ(r.addrs[0].socktype, SOCK_DGRAM);

  r = lookup("six.test");  // one IPv6 address, with a canonical name to read past
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(textsOf(r), (std::vector<std::string>{"[2001:db8::1]:29900"}));

  // The request line: host, service, flags, family, socktype, protocol, network id.
  EXPECT_EQ(netd.Requests(), (std::vector<std::string>{"getaddrinfo several.test 29900 0 0 2 17 0",
                                                       "getaddrinfo six.test 29900 0 0 2 17 0"}));
}

// Each case scripts one bad reply and expects an error that starts with the socket's path,
// contains the wanted text and comes with no addresses, not even those read before the fault.
TEST_F(NetdLookup, BadRepliesAreErrorsThatSayWhy) {
  Bytes v4 = netdtest::sockaddrOf("203.0.113.7", 29900);
  Bytes v6 = netdtest::sockaddrOf("2001:db8::1", 29900);
  Bytes v6Saying4 = v6;
  // The length is right for IPv6 and the record will say AF_INET6 (10), but the address itself now
  // says AF_INET (2), so only a comparison of the two can catch it.
  reinterpret_cast<sockaddr_in6*>(v6Saying4.data())->sin6_family = AF_INET;
  Bytes cut = netdtest::addrsReply({"203.0.113.7"}, 29900);
  // The reply ends with an 18-byte name (17 characters and a NUL) and the 4-byte end marker, so
  // dropping 9 bytes takes the marker and the last 5 bytes of the name.
  cut.resize(cut.size() - 9);  // inside the canonical name
  Bytes noEnd = netdtest::addrsReply({"203.0.113.7", "203.0.113.8"}, 29900);
  // Drops just the end marker. Both records are whole, yet a list that was never ended must not
  // pass for a complete one.
  noEnd.resize(noEnd.size() - 4);
  Bytes refused = netdtest::code("401");
  netdtest::be32(refused, 7);
  Bytes tooMany = netdtest::code("222");
  // The <= makes one record more than the limit, so 65 of them for the 64 in the expected message.
  for (size_t i = 0; i <= base::MAX_NETD_ADDRS; i++) netdtest::record(tooMany, AF_INET, v4, "");
  netdtest::be32(tooMany, 0);
  Bytes badMarker = netdtest::code("222");
  // This is 1094795585 in decimal, neither the 1 that opens a record nor the 0 that ends the list.
  netdtest::be32(badMarker, 0x41414141);
  Bytes empty = netdtest::code("222");
  netdtest::be32(empty, 0);
  struct {
    const char* name;
    Bytes reply;
    const char* want;
  } cases[] = {
      {"refused", refused, "lookup refused (code 401)"},
      {"garbage", Bytes{'H', 'T', 'T', 'P', '/', '1'}, "reply does not start with a status code"},
      {"no NUL after the code", Bytes{'2', '2', '2', '2'}, "does not start with a status code"},
      {"nothing", Bytes{}, "reply cut short"},
      {"cut", cut, "reply cut short"},
      {"no end marker", noEnd, "reply cut short"},
      {"huge address length", oneRecord(AF_INET, 0xFFFFFFFF, v4, 0),
       "address length 4294967295 for family 2"},
      {"IPv6 length for IPv4", oneRecord(AF_INET, sizeof(sockaddr_in6), v6, 0),
       "address length 28 for family 2"},
      {"unknown family", oneRecord(AF_UNIX, 16, v4, 0), "address family 1"},
      {"sa_family disagrees", oneRecord(AF_INET6, sizeof(sockaddr_in6), v6Saying4, 0),
       "address of family 10 holds family 2"},
      {"huge name length", oneRecord(AF_INET, sizeof(sockaddr_in), v4, 0x7FFFFFFF),
       "name length 2147483647"},
      {"too many addresses", tooMany, "more than 64 addresses"},
      {"bad record marker", badMarker, "bad record marker 1094795585"},
      {"no address", empty, "no address in the reply"},
  };
  netdtest::standIn netd(sock_);
  ASSERT_TRUE(netd.Ok());
  for (const auto& c : cases) {
    netd.Answer("bad.test", {c.reply});
    base::ResolveResult r = lookup("bad.test");
    EXPECT_TRUE(r.err) << c.name;
    EXPECT_TRUE(r.addrs.empty()) << c.name;
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(r.err.Text().rfind("netd " + sock_ + ": ", 0), 0u) << c.name << ": " << r.err.Text();
    EXPECT_NE(r.err.Text().find(c.want), std::string::npos) << c.name << ": " << r.err.Text();
  }
}

TEST_F(NetdLookup, SilentDaemonTimesOutMissingSocketAndBadNamesFailAtOnce) {
  {
    netdtest::standIn netd(sock_);
    ASSERT_TRUE(netd.Ok());
    netd.Answer("slow.test", {netdtest::code("222"), true});  // then nothing, connection open
    auto start = std::chrono::steady_clock::now();
    base::ResolveResult r = lookup("slow.test", 200ms);
    EXPECT_TRUE(r.err.IsTimeout()) << r.err.Text();
    EXPECT_NE(r.err.Text().find("reply: i/o timeout"), std::string::npos) << r.err.Text();
    // lookup's default is 2 s, so a client that ignored the 200 ms passed to it would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // Names netd's command line cannot carry are refused before anything is sent.
    for (const char* host :
         {"two words", "quo\"te", "caret^", "back\\slash", "tab\t", "new\nline"}) {
      r = lookup(host);
      EXPECT_NE(r.err.Text().find("cannot ask for a name"), std::string::npos) << r.err.Text();
    }
    EXPECT_NE(lookup(std::string(256, 'a')).err.Text().find("longer than 255"), std::string::npos);
    // The one request is that of slow.test; the six names with bad characters and the overlong one
    // never reached the daemon.
    EXPECT_EQ(netd.Requests().size(), 1u);
  }
  base::ResolveResult r = lookup("gone.test");  // the stand-in removed its socket
  EXPECT_EQ(r.err.Text(), "netd " + sock_ + ": connect: no such file or directory");
}

TEST(NetdReply, ReadsNothingPastTheEndMarker) {
  Bytes reply = netdtest::addrsReply({"192.0.2.1", "2001:db8::2"}, 53);
  // Taken before the extra bytes are added: used must equal this size, which shows that parsing
  // stopped right at the end marker.
  const size_t size = reply.size();
  reply.insert(reply.end(), {'t', 'r', 'a', 'i', 'l'});
  size_t used = 0;
  base::ResolveResult r = base::parseNetdReply(reply, &used);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(used, size);
  EXPECT_EQ(textsOf(r), (std::vector<std::string>{"192.0.2.1:53", "[2001:db8::2]:53"}));
}

// A canonical name of the longest length netd may send (with its NUL) is read past, and the
// record after it still parsed; one byte more is refused.
TEST(NetdReply, TheLongestCanonicalNameIsReadPast) {
  Bytes v4 = netdtest::sockaddrOf("192.0.2.1", 53);
  Bytes longest = netdtest::code("222");
  // record counts the NUL in the length field, so MAX_NETD_NAME - 1 letters give a length of
  // exactly MAX_NETD_NAME.
  netdtest::record(longest, AF_INET, v4, std::string(base::MAX_NETD_NAME - 1, 'n'));
  netdtest::record(longest, AF_INET6, netdtest::sockaddrOf("2001:db8::2", 53), "");
  netdtest::be32(longest, 0);
  size_t used = 0;
  base::ResolveResult r = base::parseNetdReply(longest, &used);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(used, longest.size());
  EXPECT_EQ(textsOf(r), (std::vector<std::string>{"192.0.2.1:53", "[2001:db8::2]:53"}));

  Bytes over = netdtest::code("222");
  // One letter more, and with the NUL the length field is MAX_NETD_NAME + 1, the number that the
  // error names.
  netdtest::record(over, AF_INET, v4, std::string(base::MAX_NETD_NAME, 'n'));
  netdtest::be32(over, 0);
  r = base::parseNetdReply(over, nullptr);
  EXPECT_EQ(r.err.Text(), "name length " + std::to_string(base::MAX_NETD_NAME + 1));
}

// Which resolver a name goes to: with no resolver configuration, netd; literals never to
// either (the stand-in would see them).
TEST_F(NetdLookup, NamesGoToNetdOnlyWithoutAConfigurationAndLiteralsNever) {
  netdtest::standIn netd(sock_);
  ASSERT_TRUE(netd.Ok());
  netd.Answer("server.test", {netdtest::addrsReply({"192.0.2.9"}, 443)});
  netd.Answer("localhost", {netdtest::addrsReply({"192.0.2.10"}, 443)});
  // The path names a file that does not exist yet, so the lookups up to the fopen below run
  // without a configuration.
  base::resolverSetup noConf{dir_ + "/resolv.conf", sock_, 2s};
  base::ResolveHints passive;
  passive.socktype = SOCK_STREAM;
  passive.passive = true;

  base::ResolveResult r = base::resolveWith("server.test", "443", passive, noConf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(textsOf(r), (std::vector<std::string>{"192.0.2.9:443"}));

  struct {
    const char* host;
    const char* want;
  } literals[] = {{"127.0.0.1", "127.0.0.1:443"}, {"::1", "[::1]:443"}, {"", "0.0.0.0:443"}};
  base::ResolveHints v4;
  v4.family = AF_INET;
  v4.socktype = SOCK_STREAM;
  v4.passive = true;
  for (const auto& l : literals) {
    r = base::resolveWith(l.host, "443", l.host[0] ? passive : v4, noConf);
    ASSERT_FALSE(r.err) << l.host << ": " << r.err.Text();
    EXPECT_EQ(textOf(r.addrs.front()), l.want);
  }
  // Only server.test is listed, so no literal was sent. After the port come 1 for the passive
  // flag, 0 for any family, 1 for SOCK_STREAM, then protocol and network id, both 0.
  EXPECT_EQ(netd.Requests(), (std::vector<std::string>{"getaddrinfo server.test 443 1 0 1 0 0"}));

  // With a configuration the C library answers (from the hosts file here), not netd.
  FILE* f = std::fopen(noConf.resolvConf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The file stays empty: that it exists is enough to turn the lookup away from netd.
  std::fclose(f);
  r = base::resolveWith("localhost", "443", v4, noConf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(textOf(r.addrs.front()), "127.0.0.1:443");
  EXPECT_EQ(netd.Requests().size(), 1u);
}

TEST_F(NetdLookup, WithoutConfigurationOrNetdTheCLibraryDefaultsStillApply) {
  base::resolverSetup neither{dir_ + "/resolv.conf", sock_, 2s};
  base::ResolveHints v4;
  v4.family = AF_INET;
  base::ResolveResult r = base::resolveWith("localhost", "80", v4, neither);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(textOf(r.addrs.front()), "127.0.0.1:80");
}

}  // namespace

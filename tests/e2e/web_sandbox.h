#pragma once

// Web servers inside the sandbox's private network for the "-mycloud" and
// "-ota" runs: Debian's nginx on 127.0.0.1:80 serving /srv/www (and on :443
// with a certificate of a test CA that the sandbox trusts in place of the
// system's CA bundle), and the fault server of the tests on 127.0.0.1:8080
// for what nginx will not do, relaying to nginx. Both keep their state
// under /srv, so the device's /tmp shows only what the updater left.
//
//     WebServing web(dir);
//     web.Serve(strPackage, "Program.bin").Https().Faults();
//     DevsimReport r = RunOnBoard(BoardOptions(0), {web.Options()}, {...});
//     web.Requests(r)        // what nginx answered, one line per request
//     web.FaultRequests(r)   // what the fault server got, as it arrived

#include <string>
#include <utility>
#include <vector>

#include "support/devsim_harness.h"
#include "support/temp_dir.h"
#include "support/web_peers.h"

namespace web_e2e {

constexpr int kFaultPort = 8080;

class WebServing {
public:
    explicit WebServing(const TempDir &dir) : m_dir(dir) {}

    // The host file strFile as /srv/www/<strName>.
    WebServing &Serve(const std::string &strFile, const std::string &strName)
    {
        m_vecServed.emplace_back(strFile, strName);
        return *this;
    }

    // nginx also on :443, with a certificate for 127.0.0.1 signed by a CA of
    // the test; with bTrusted the sandbox's CA bundle holds that CA alone.
    WebServing &Https(bool bTrusted = true)
    {
        m_bHttps = true;
        m_bTrusted = bTrusted;
        return *this;
    }

    // The fault server on :8080, relaying to nginx.
    WebServing &Faults()
    {
        m_bFaults = true;
        return *this;
    }

    // More directives for nginx's plain server block.
    WebServing &Nginx(const std::string &strDirectives)
    {
        m_strExtra += strDirectives;
        return *this;
    }

    std::vector<std::string> Options()
    {
        std::vector<std::string> opts;
        for (const auto &f : m_vecServed) {
            opts.push_back("--put");
            opts.push_back(f.first + ":/srv/www/" + f.second);
        }
        if (m_bHttps) {
            EXPECT_TRUE(m_stCa.Make(m_dir.Path())) << ReadFile(m_dir.File("openssl.log"));
            opts.insert(opts.end(), {"--put", m_stCa.sCertFile + ":/srv/tls/server.crt", "--put",
                                     m_stCa.sKeyFile + ":/srv/tls/server.key"});
            if (m_bTrusted) {
                opts.insert(opts.end(), {"--bind", m_stCa.sCaFile + ":/etc/ssl/certs/ca-certificates.crt"});
            }
        }
        opts.insert(opts.end(), {"--put", m_dir.Write("nginx.conf", Config()) + ":/srv/nginx/nginx.conf"});
        // nginx leaves for the background once it listens.
        opts.insert(opts.end(), {"--setup", "mkdir -p /srv/nginx/tmp /srv/www && nginx -p /srv/nginx -c "
                                            "/srv/nginx/nginx.conf -e /srv/nginx/error.log"});
        if (m_bFaults) {
            opts.insert(opts.end(),
                        {"--setup", "mkdir -p /srv/fault && python3 " UPDATE_TEST_SOURCE_DIR
                                    "/tests/support/fault_http.py /srv/fault 80 " +
                                        std::to_string(kFaultPort) +
                                        " >/srv/fault/server.log 2>&1 & i=0; while [ ! -e "
                                        "/srv/fault/port ] && [ $i -lt 300 ]; do sleep 0.05; "
                                        "i=$((i+1)); done; [ -e /srv/fault/port ]"});
        }
        return opts;
    }

    // nginx's answers, one line each: the request line as it came, the
    // status, the body bytes sent and the Range header ("-" for none).
    static std::vector<std::string> Requests(const devsim_test::DevsimReport &r)
    {
        std::string strLog;
        (void)r.ReadDeviceFile("/srv/nginx/access.log", strLog);
        std::vector<std::string> out;
        size_t ulAt = 0;
        while (ulAt < strLog.size()) {
            size_t ulEnd = strLog.find('\n', ulAt);
            if (ulEnd == std::string::npos) {
                ulEnd = strLog.size();
            }
            out.push_back(strLog.substr(ulAt, ulEnd - ulAt));
            ulAt = ulEnd + 1;
        }
        return out;
    }

    // The fault server's requests in the order they arrived.
    static std::vector<webpeers::FaultServer::Request> FaultRequests(const devsim_test::DevsimReport &r)
    {
        std::vector<webpeers::FaultServer::Request> out;
        for (int i = 1;; ++i) {
            char szName[64];
            snprintf(szName, sizeof(szName), "/srv/fault/requests/%03d", i);
            webpeers::FaultServer::Request stReq;
            if (!r.ReadDeviceFile(std::string(szName) + ".head", stReq.sHead)) {
                break;
            }
            (void)r.ReadDeviceFile(std::string(szName) + ".body", stReq.sBody);
            out.push_back(stReq);
        }
        return out;
    }

private:
    std::string Config() const
    {
        std::string s;
        s += "daemon on;\nmaster_process off;\n";
        s += "pid /srv/nginx/nginx.pid;\nerror_log /srv/nginx/error.log;\n";
        s += "events { worker_connections 64; }\n";
        s += "http {\n";
        s += "  log_format e2e '$request $status $body_bytes_sent $http_range';\n";
        s += "  access_log /srv/nginx/access.log e2e;\n";
        for (const char *pszTemp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
            s += std::string("  ") + pszTemp + "_temp_path /srv/nginx/tmp/" + pszTemp + ";\n";
        }
        s += "  default_type application/octet-stream;\n";
        s += "  keepalive_timeout 0;\n";
        // A static file answers an OTA server's POST as it answers a GET.
        const std::string strCommon = "    root /srv/www;\n    error_page 405 =200 $uri;\n";
        s += "  server {\n    listen 127.0.0.1:80;\n" + strCommon + m_strExtra + "  }\n";
        if (m_bHttps) {
            s += "  server {\n    listen 127.0.0.1:443 ssl;\n";
            s += "    ssl_certificate /srv/tls/server.crt;\n";
            s += "    ssl_certificate_key /srv/tls/server.key;\n" + strCommon + "  }\n";
        }
        s += "}\n";
        return s;
    }

    const TempDir &m_dir;
    std::vector<std::pair<std::string, std::string>> m_vecServed;
    webpeers::TestCa m_stCa;
    bool m_bHttps = false;
    bool m_bTrusted = true;
    bool m_bFaults = false;
    std::string m_strExtra;
};

} // namespace web_e2e

#pragma once

// Real peers for the download tests, all on 127.0.0.1 and on free ports:
// Debian's nginx with its own configuration, prefix and pid file (never the
// system's service), the small fault-injecting server of the tests
// (fault_http.py) and a certificate authority made for the test with
// openssl. Header-only, so that the benchmarks use the same peers.

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <algorithm>

#include "support/test_files.h"

namespace webpeers {

// The byte the fault server sends at offset i of its bodies.
inline unsigned char PatternByte(size_t i)
{
    return static_cast<unsigned char>((i * 7 + i / 251) % 256);
}

inline std::string Pattern(size_t ulStart, size_t ulCount)
{
    std::string s(ulCount, '\0');
    for (size_t i = 0; i < ulCount; ++i) {
        s[i] = static_cast<char>(PatternByte(ulStart + i));
    }
    return s;
}

// A port on 127.0.0.1 that nothing listens on right now.
inline int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in stAddr = {};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stAddr.sin_port = 0;
    socklen_t len = sizeof(stAddr);
    int iPort = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&stAddr), &len) == 0) {
        iPort = ntohs(stAddr.sin_port);
    }
    close(fd);
    return iPort;
}

inline int ConnectLoopback(int iPort)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in stAddr = {};
    stAddr.sin_family = AF_INET;
    stAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stAddr.sin_port = htons(static_cast<uint16_t>(iPort));
    if (connect(fd, reinterpret_cast<sockaddr *>(&stAddr), sizeof(stAddr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One plain request of the test's own (not the code under test); the whole
// answer, or empty when nobody answered.
inline std::string RawRequest(int iPort, const std::string &sMethod, const std::string &sPath)
{
    int fd = ConnectLoopback(iPort);
    if (fd < 0) {
        return "";
    }
    std::string sReq = sMethod + " " + sPath +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(fd, sReq.data(), sReq.size()) != static_cast<ssize_t>(sReq.size())) {
        close(fd);
        return "";
    }
    std::string sAnswer;
    char acBuf[4096];
    for (;;) {
        ssize_t n = read(fd, acBuf, sizeof(acBuf));
        if (n <= 0) {
            break;
        }
        sAnswer.append(acBuf, static_cast<size_t>(n));
    }
    close(fd);
    return sAnswer;
}

// Starts argv with standard output and error going to sLogFile. The child
// dies with the thread that started it, so a crashed test leaves no server
// behind.
inline pid_t Spawn(const std::vector<std::string> &argv, const std::string &sLogFile)
{
    std::vector<char *> vArgs;
    for (const std::string &s : argv) {
        vArgs.push_back(const_cast<char *>(s.c_str()));
    }
    vArgs.push_back(nullptr);
    pid_t ppid = getpid();
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != ppid) {
        _exit(127);
    }
    int fd = open(sLogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) {
        dup2(null, 0);
        close(null);
    }
    execvp(vArgs[0], vArgs.data());
    _exit(127);
}

// True while the child started by Spawn still runs; once it has ended (and
// is reaped) pid becomes -1, so that its id is never signalled again.
inline bool Running(pid_t &pid)
{
    int iStatus = 0;
    if (pid <= 0) {
        return false;
    }
    if (waitpid(pid, &iStatus, WNOHANG) == 0) {
        return true;
    }
    pid = -1;
    return false;
}

// Ends a child of ours by its id: SIGTERM, then SIGKILL after 5 seconds.
inline void Stop(pid_t &pid)
{
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int iStatus = 0;
    while (waitpid(pid, &iStatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &iStatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

// A certificate authority of the test and a server certificate it signed
// for 127.0.0.1 and localhost.
struct TestCa {
    std::string sCaFile;
    std::string sCertFile;
    std::string sKeyFile;

    bool Make(const std::string &sDir)
    {
        sCaFile = sDir + "/ca.crt";
        sCertFile = sDir + "/server.crt";
        sKeyFile = sDir + "/server.key";
        WriteFile(sDir + "/server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                       "basicConstraints=CA:FALSE\n"
                                       "extendedKeyUsage=serverAuth\n");
        std::string sLog = " >>'" + sDir + "/openssl.log' 2>&1";
        std::string sCurve = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        std::string sCmd =
            "cd '" + sDir + "' && openssl req -x509" + sCurve +
            " -keyout ca.key -out ca.crt -days 2 -subj '/CN=update test CA'" + sLog +
            " && openssl req" + sCurve +
            " -keyout server.key -out server.csr -subj '/CN=127.0.0.1'" + sLog +
            " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
            " -out server.crt -days 2 -extfile server.ext" +
            sLog;
        return system(sCmd.c_str()) == 0 && Exists(sCaFile) && Exists(sCertFile);
    }
};

// Debian's nginx, run in the foreground as one process with a prefix,
// configuration, logs and pid file of its own, serving sRoot over HTTP and,
// with a CA, over HTTPS. Connections close after each answer.
class Nginx {
public:
    Nginx() = default;
    ~Nginx() { Stop(); }
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    // sExtra: more directives for both server blocks.
    bool Start(const std::string &sDir, const std::string &sRoot, const TestCa *pstCa = nullptr,
               const std::string &sExtra = "")
    {
        m_dir = sDir;
        mkdir((sDir + "/tmp").c_str(), 0755);
        for (int iTry = 0; iTry < 8; ++iTry) {
            m_http = FreePort();
            m_https = pstCa != nullptr ? FreePort() : -1;
            if (m_http < 0 || (pstCa != nullptr && (m_https < 0 || m_https == m_http))) {
                continue;
            }
            std::string sTmp = sDir + "/tmp";
            std::string sConf;
            sConf += "daemon off;\nmaster_process off;\n";
            sConf += "pid " + sDir + "/nginx.pid;\n";
            sConf += "error_log " + sDir + "/error.log;\n";
            sConf += "events { worker_connections 256; }\n";
            sConf += "http {\n";
            sConf += "  access_log " + sDir + "/access.log;\n";
            sConf += "  client_body_temp_path " + sTmp + "/body;\n";
            sConf += "  proxy_temp_path " + sTmp + "/proxy;\n";
            sConf += "  fastcgi_temp_path " + sTmp + "/fastcgi;\n";
            sConf += "  uwsgi_temp_path " + sTmp + "/uwsgi;\n";
            sConf += "  scgi_temp_path " + sTmp + "/scgi;\n";
            sConf += "  default_type application/octet-stream;\n";
            sConf += "  keepalive_timeout 0;\n";
            sConf += "  server {\n    listen 127.0.0.1:" + std::to_string(m_http) + ";\n";
            sConf += "    root " + sRoot + ";\n" + sExtra + "  }\n";
            if (pstCa != nullptr) {
                sConf += "  server {\n    listen 127.0.0.1:" + std::to_string(m_https) + " ssl;\n";
                sConf += "    ssl_certificate " + pstCa->sCertFile + ";\n";
                sConf += "    ssl_certificate_key " + pstCa->sKeyFile + ";\n";
                sConf += "    root " + sRoot + ";\n" + sExtra + "  }\n";
            }
            sConf += "}\n";
            WriteFile(sDir + "/nginx.conf", sConf);
            m_pid = Spawn(
                {"nginx", "-p", sDir, "-c", sDir + "/nginx.conf", "-e", sDir + "/error.log"},
                sDir + "/nginx.out");
            if (WaitReady(pstCa != nullptr)) {
                return true;
            }
            Stop();
        }
        return false;
    }

    void Stop() { webpeers::Stop(m_pid); }

    int HttpPort() const { return m_http; }
    std::string HttpUrl(const std::string &sPath) const
    {
        return "http://127.0.0.1:" + std::to_string(m_http) + sPath;
    }
    std::string HttpsUrl(const std::string &sPath) const
    {
        return "https://127.0.0.1:" + std::to_string(m_https) + sPath;
    }
    std::string AccessLog() const { return ReadFile(m_dir + "/access.log"); }

private:
    bool WaitReady(bool bHttps)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (!Running(m_pid)) {
                return false;
            }
            int fdHttp = ConnectLoopback(m_http);
            int fdHttps = bHttps ? ConnectLoopback(m_https) : -2;
            bool bUp = fdHttp >= 0 && fdHttps != -1;
            if (fdHttp >= 0) {
                close(fdHttp);
            }
            if (fdHttps >= 0) {
                close(fdHttps);
            }
            if (bUp) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string m_dir;
    pid_t m_pid = -1;
    int m_http = -1;
    int m_https = -1;
};

#ifdef UPDATE_TEST_SOURCE_DIR
// The fault-injecting server of the tests (tests/support/fault_http.py):
// its routes are listed there. Keeps every request it got.
class FaultServer {
public:
    struct Request {
        std::string sHead;
        std::string sBody;
    };

    FaultServer() = default;
    ~FaultServer() { Stop(); }
    FaultServer(const FaultServer &) = delete;
    FaultServer &operator=(const FaultServer &) = delete;

    // iUpstream: the web server that the relaying routes forward to.
    bool Start(const std::string &sDir, int iUpstream = 0)
    {
        m_dir = sDir;
        mkdir(sDir.c_str(), 0755);
        std::vector<std::string> argv = {
            "python3", UPDATE_TEST_SOURCE_DIR "/tests/support/fault_http.py", sDir};
        if (iUpstream > 0) {
            argv.push_back(std::to_string(iUpstream));
        }
        m_pid = Spawn(argv, sDir + "/server.log");
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end) {
            if (!Running(m_pid)) {
                return false;
            }
            std::string sPort = ReadFile(sDir + "/port");
            if (!sPort.empty()) {
                m_port = atoi(sPort.c_str());
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Stop();
        return false;
    }

    void Stop() { webpeers::Stop(m_pid); }

    int Port() const { return m_port; }
    std::string Url(const std::string &sPath) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + sPath;
    }

    // The requests so far, in the order they arrived.
    std::vector<Request> Requests() const
    {
        std::vector<std::string> vNames;
        std::string sReqDir = m_dir + "/requests";
        if (DIR *pDir = opendir(sReqDir.c_str())) {
            while (dirent *pEnt = readdir(pDir)) {
                std::string s = pEnt->d_name;
                if (s.size() > 5 && s.compare(s.size() - 5, 5, ".head") == 0) {
                    vNames.push_back(s.substr(0, s.size() - 5));
                }
            }
            closedir(pDir);
        }
        std::sort(vNames.begin(), vNames.end());
        std::vector<Request> v;
        for (const std::string &s : vNames) {
            std::string sBase = sReqDir + "/" + s;
            v.push_back({ReadFile(sBase + ".head"), ReadFile(sBase + ".body")});
        }
        return v;
    }

    // Lets every answer held back by a /pause route go on.
    bool Release() const { return !RawRequest(m_port, "GET", "/release").empty(); }

private:
    std::string m_dir;
    pid_t m_pid = -1;
    int m_port = -1;
};

#endif // UPDATE_TEST_SOURCE_DIR

} // namespace webpeers

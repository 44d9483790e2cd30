/*
 * Gives a download test its directories, a web server, a fault server and readers for what the
 * download leaves behind. A test puts a package in the web root, starts a peer, builds a job that
 * points at the run directory, and then reads the rate, download and package files from that same
 * directory.
 */
#pragma once

// The fixture of the download tests against real peers: a private directory
// with the web root, the peers' files and the run's files.

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_text.h"
#include "support/web_peers.h"
#include "unit/fetch/fetch_child.h"

class WebPeerTest : public ::testing::Test {
protected:
    // The run, www and nginx directories must exist before a job or server uses them.
    void SetUp() override
    {
        ASSERT_FALSE(m_tmp.Path().empty());
        m_run = m_tmp.File("run");
        m_www = m_tmp.File("www");
        ASSERT_EQ(mkdir(m_run.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(m_www.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(m_tmp.File("nginx").c_str(), 0755), 0);
    }

    // A package of random bytes in the web root; its bytes.
    std::string AddPackage(const std::string &sName, size_t ulSize)
    {
        // The size is also the seed: equal sizes give equal bytes, so two packages that must
        // differ need different sizes.
        std::string s = RandomText(ulSize, static_cast<uint32_t>(ulSize));
        WriteFile(m_www + "/" + sName, s);
        return s;
    }

    bool StartNginx(bool bHttps = false, const std::string &sExtra = "")
    {
        // The certificates are made only for HTTPS and before the server starts, which gets a null
        // pointer for plain HTTP.
        if (bHttps && !m_ca.Make(m_tmp.Path())) {
            return false;
        }
        return m_nginx.Start(m_tmp.File("nginx"), m_www, bHttps ? &m_ca : nullptr, sExtra);
    }

    bool StartFault(int iUpstream = 0) { return m_fault.Start(m_tmp.File("fault"), iUpstream); }

    FetchJob Job(const std::string &sUrl, const std::string &sKind = "http") const
    {
        FetchJob stJob;
        stJob.sKind = sKind;
        stJob.sUrl = sUrl;
        stJob.sDir = m_run;
        return stJob;
    }

    // The run's files as the web interface reads them.
    std::string RateFile() const { return ReadLikeWebInterface(FetchRateFile(m_run)); }
    std::string DownloadFile() const { return ReadLikeWebInterface(FetchDownloadFile(m_run)); }
    std::string Package() const
    {
        std::string sPath = FetchPackageFile(m_run);
        // The marker tells an absent package from an empty one.
        return ReadFileOr(sPath, "<missing>");
    }

    // Declared first and so destroyed last, after the servers that work inside it.
    TempDir m_tmp;
    std::string m_run;
    std::string m_www;
    webpeers::TestCa m_ca;
    webpeers::Nginx m_nginx;
    webpeers::FaultServer m_fault;
};

// GTEST_SKIP returns from the enclosing function, so this belongs directly in the test body.
#define SKIP_WITHOUT_NAMESPACE(outcome)                                                         \
    do {                                                                                        \
        if ((outcome).bNoNamespace) {                                                           \
            GTEST_SKIP() << "no private mount namespace on this machine";                      \
        }                                                                                       \
    } while (0)

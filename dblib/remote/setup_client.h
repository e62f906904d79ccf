// A recorder's setup moved as one file, in either direction, over a session
// of its own on the setup service: request by request on the main channel,
// without the asynchronous command list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "frame/custom_medium.h"
#include "protocol/setup_transfer.h"
#include "transport/async_connection.h"

namespace kdm {

class TKdmSetupClient;

// The setup service sends nothing the client acts on: every message is
// reported as not processed.
class TKdmSetupClientBackThread : public CAsyncClientMessageThread {
public:
    using CAsyncClientMessageThread::CAsyncClientMessageThread;
    const char* TypeName() const override { return "TKdmSetupClientBackThread"; }
    bool ProcessCommand(CKDMIIBuf&, uint32_t, bool) override { return false; }
    void ServerRequest(CKDMIIBuf&, uint32_t, int64_t, bool) override {}
    void ThreadEndHook() override {}
};

class TAsyncSetupConnection : public TAsyncConnection {
public:
    TAsyncSetupConnection() : TAsyncConnection(kSetupMainPort, kSetupBackPort, kSetupClientKind) {}

protected:
    CAsyncClientMessageThread* CreateMessageThread(std::shared_ptr<CAsyncCommandList> list,
                                                   std::unique_ptr<CInternetClient> back,
                                                   CThreadState state) override {
        return new TKdmSetupClientBackThread(std::move(list), std::move(back), std::move(state));
    }
};

class TKdmSetupClient : public TCustomMedium {
public:
    TKdmSetupClient(const char* alias, const char* host, const char* user, const char* password,
                    const char* user2, const char* password2, const KdmGuid* aliasGuid);
    ~TKdmSetupClient() override;

    void DoDisconnect() override;
    int32_t DoConnect(int32_t a, int32_t b) override;
    bool IsConnected() override;
    const char* GetAliasName() override { return m_alias.c_str(); }
    const char* GetAddress() override { return m_params.host.c_str(); }
    const char* GetUserName() override { return m_params.user.c_str(); }
    const char* GetUserName2() override { return m_params.secondUser.c_str(); }
    const char* GetPassword() override { return m_params.password.c_str(); }
    const char* GetPassword2() override { return m_params.secondPassword.c_str(); }
    void SetConnectParams(const char* address, const char* user, const char* password,
                          const char* user2, const char* password2) override;

    // The recorder's setup written to fd from its current position.
    void ReadSetup(int fd);
    // fd's content, from its start, sent to the recorder.
    void WriteSetup(int fd);

    // Tests replace the wait for each answer (kSetupAnswerSeconds); 0 or
    // less puts it back.
    static void SetAnswerSecondsForTesting(int seconds);

private:
    // Each returns the transfer status.
    int Load(int fd, CCMD_Custom_Result& refusal);
    int Store(int fd, CCMD_Custom_Result& refusal);
    // Sends the request built in the main channel's buffer; the status of
    // its answer (7 with the refusal's values in `refusal`).
    int Exchange(CCMD_Custom_Result& refusal);
    // Runs a transfer under the object lock and raises its failure.
    template <class F> void Transfer(const char* name, F&& body);

    std::string m_alias;
    TConnectParams m_params;
    std::unique_ptr<TAsyncSetupConnection> m_session;
};

} // namespace kdm

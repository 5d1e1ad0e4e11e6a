package sample.consumer;

import io.ovrel.channel.kqueue.KQueueLibrary;
import io.ovrel.channel.unix.FileDescriptor;
import io.ovrel.demo.echo.EchoClient;
import io.ovrel.demo.echo.EchoServer;
import io.ovrel.demo.loop.Loopback;

/**
 * Loads the library from the native jar Maven chose for this platform, then echoes over
 * 127.0.0.1 for a second. Prints {@code key=value} lines; exits 0 when every byte came
 * back as sent.
 */
public final class ConsumerEcho {
    private static final int CONNECTIONS = 8;

    private ConsumerEcho() {
    }

    public static void main(String[] args) throws InterruptedException {
        System.out.println("library=" + KQueueLibrary.ensureLoaded());
        int listenFd = Loopback.listen(CONNECTIONS);
        EchoServer server = new EchoServer(listenFd, CONNECTIONS);
        EchoClient client = new EchoClient(CONNECTIONS, 256, 1_000_000_000L, Loopback.localPort(listenFd));
        Thread serverThread = new Thread(server, "echo-server");
        serverThread.start();
        client.run();
        server.requestStop(5_000_000_000L);
        serverThread.join(15_000);
        FileDescriptor.close(listenFd);

        boolean ok = client.failure() == null && server.failure() == null && !serverThread.isAlive()
                && client.connected() == CONNECTIONS && client.messages() > 0 && client.mismatchedBytes() == 0
                && client.bytesReceived() == client.bytesSent();
        System.out.println("echo.messages=" + client.messages());
        System.out.println("echo.mismatchedBytes=" + client.mismatchedBytes());
        System.out.println("echo.result=" + (ok ? "ok" : "FAILED (" + client.lastError() + " / " + server.lastError() + ")"));
        System.exit(ok ? 0 : 1);
    }
}

package escheck.peers;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;

import org.opensearch.cluster.service.ClusterService;
import org.opensearch.common.settings.Settings;
import org.opensearch.env.Environment;
import org.opensearch.node.InternalSettingsPreparer;
import org.opensearch.node.Node;
import org.opensearch.transport.Netty4Plugin;

/**
 * Starts one search node on 127.0.0.1 inside this JVM and keeps it running
 * until the process is told to stop.
 *
 * Usage: SearchNode HOME HTTP_PORT TRANSPORT_PORT
 */
public final class SearchNode {
  private static final class LocalNode extends Node {
    LocalNode(Environment env) {
      super(env, List.of(Netty4Plugin.class), true);
    }

    @Override
    protected void configureNodeAndClusterIdStateListener(ClusterService clusterService) {
      // The node-id log listener needs the server's own log4j set-up.
    }
  }

  public static void main(String[] args) throws Exception {
    if (args.length != 3) {
      System.err.println("usage: SearchNode HOME HTTP_PORT TRANSPORT_PORT");
      System.exit(2);
    }
    Path home = Paths.get(args[0]).toAbsolutePath();
    for (String dir : List.of("modules", "plugins", "config", "data", "logs")) {
      Files.createDirectories(home.resolve(dir));
    }
    Settings settings = Settings.builder()
        .put("path.home", home.toString())
        .put("path.data", home.resolve("data").toString())
        .put("path.logs", home.resolve("logs").toString())
        .put("cluster.name", "escheck-test")
        .put("node.name", "escheck-test-node")
        .put("discovery.type", "single-node")
        .put("network.host", "127.0.0.1")
        .put("http.port", args[1])
        .put("transport.port", args[2])
        .put("cluster.routing.allocation.disk.threshold_enabled", false)
        .build();
    Environment env = InternalSettingsPreparer.prepareEnvironment(
        settings, Collections.emptyMap(), home.resolve("config"), () -> "escheck-test-node");
    Node node = new LocalNode(env);
    CountDownLatch stopped = new CountDownLatch(1);
    Runtime.getRuntime().addShutdownHook(new Thread(() -> {
      try {
        node.close();
      } catch (Exception e) {
        // Exiting anyway.
      }
      stopped.countDown();
    }));
    node.start();
    System.out.println("search node started on 127.0.0.1:" + args[1]);
    stopped.await();
  }
}

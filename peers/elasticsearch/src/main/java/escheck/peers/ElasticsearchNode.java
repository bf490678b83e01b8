package escheck.peers;

import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;

import org.elasticsearch.common.logging.LogConfigurator;
import org.elasticsearch.common.settings.SecureString;
import org.elasticsearch.common.settings.Settings;
import org.elasticsearch.env.Environment;
import org.elasticsearch.node.ClasspathNode;
import org.elasticsearch.node.InternalSettingsPreparer;
import org.elasticsearch.node.Node;
import org.elasticsearch.transport.netty4.Netty4Plugin;
import org.elasticsearch.xpack.core.XPackPlugin;
import org.elasticsearch.xpack.core.security.authc.support.Hasher;
import org.elasticsearch.xpack.escheck.SecurityWithoutSaml;

/**
 * Starts one Elasticsearch node on 127.0.0.1 inside this JVM, with security
 * on (users from the file realm, API keys) and HTTPS only, and keeps it
 * running until the process is told to stop.
 *
 * Usage: ElasticsearchNode HOME HTTP_PORT TRANSPORT_PORT
 *
 * HOME/config must hold node.pem and node.key (the HTTPS certificate and its
 * key) and accounts: one "user:password" a line for the users of
 * users_roles. The passwords are stored hashed, as a node's own users tool
 * stores them, and accounts is removed.
 */
public final class ElasticsearchNode {
  public static void main(String[] args) throws Exception {
    if (args.length != 3) {
      System.err.println("usage: ElasticsearchNode HOME HTTP_PORT TRANSPORT_PORT");
      System.exit(2);
    }
    Path home = Paths.get(args[0]).toAbsolutePath();
    for (String dir : List.of("modules", "plugins", "config", "data", "logs")) {
      Files.createDirectories(home.resolve(dir));
    }
    Path config = home.resolve("config");
    for (String file : List.of("roles.yml", "users_roles")) {
      try (InputStream in = ElasticsearchNode.class.getResourceAsStream(file)) {
        Files.write(config.resolve(file), in.readAllBytes());
      }
    }
    writeUsers(config);
    Files.writeString(config.resolve("log4j2.properties"), String.join("\n",
        "appender.console.type = Console",
        "appender.console.name = console",
        "appender.console.layout.type = PatternLayout",
        "appender.console.layout.pattern = [%d{ISO8601}][%-5p][%-25c{1.}] %m%n",
        "rootLogger.level = info",
        "rootLogger.appenderRef.console.ref = console", ""));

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
        .put("xpack.security.enabled", true)
        .put("xpack.security.authc.api_key.enabled", true)
        // One node: nothing else ever speaks its transport protocol.
        .put("xpack.security.transport.ssl.enabled", false)
        .put("xpack.security.http.ssl.enabled", true)
        .put("xpack.security.http.ssl.certificate", "node.pem")
        .put("xpack.security.http.ssl.key", "node.key")
        .build();
    Environment env = InternalSettingsPreparer.prepareEnvironment(
        settings, Map.of(), config, () -> "escheck-test-node");
    LogConfigurator.configure(env, true);
    Node node = new ClasspathNode(env, List.of(Netty4Plugin.class, XPackPlugin.class,
        SecurityWithoutSaml.class, RootEndpoint.class, SecurityIndexAnalysis.class));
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

  // writeUsers turns config/accounts into the file realm's users file.
  private static void writeUsers(Path config) throws Exception {
    Path accounts = config.resolve("accounts");
    List<String> users = new ArrayList<>();
    for (String line : Files.readAllLines(accounts, StandardCharsets.UTF_8)) {
      int colon = line.indexOf(':');
      if (colon <= 0) continue;
      try (SecureString pw = new SecureString(line.substring(colon + 1).toCharArray())) {
        users.add(line.substring(0, colon) + ":" + new String(Hasher.BCRYPT.hash(pw)));
      }
    }
    Files.write(config.resolve("users"), users, StandardCharsets.UTF_8);
    Files.delete(accounts);
  }
}

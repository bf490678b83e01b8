package escheck.peers;

import java.io.IOException;
import java.util.Collection;
import java.util.List;
import java.util.function.Predicate;
import java.util.function.Supplier;

import org.elasticsearch.Build;
import org.elasticsearch.action.ActionListener;
import org.elasticsearch.action.ActionRequest;
import org.elasticsearch.action.ActionRequestValidationException;
import org.elasticsearch.action.ActionResponse;
import org.elasticsearch.action.ActionType;
import org.elasticsearch.action.support.ActionFilters;
import org.elasticsearch.action.support.HandledTransportAction;
import org.elasticsearch.client.internal.node.NodeClient;
import org.elasticsearch.cluster.ClusterState;
import org.elasticsearch.cluster.metadata.IndexNameExpressionResolver;
import org.elasticsearch.cluster.node.DiscoveryNodes;
import org.elasticsearch.cluster.service.ClusterService;
import org.elasticsearch.common.io.stream.NamedWriteableRegistry;
import org.elasticsearch.common.io.stream.StreamInput;
import org.elasticsearch.common.io.stream.StreamOutput;
import org.elasticsearch.common.settings.ClusterSettings;
import org.elasticsearch.common.settings.IndexScopedSettings;
import org.elasticsearch.common.settings.Settings;
import org.elasticsearch.common.settings.SettingsFilter;
import org.elasticsearch.common.util.concurrent.EsExecutors;
import org.elasticsearch.features.NodeFeature;
import org.elasticsearch.index.IndexVersion;
import org.elasticsearch.injection.guice.Inject;
import org.elasticsearch.plugins.ActionPlugin;
import org.elasticsearch.plugins.Plugin;
import org.elasticsearch.rest.BaseRestHandler;
import org.elasticsearch.rest.RestController;
import org.elasticsearch.rest.RestHandler;
import org.elasticsearch.rest.RestRequest;
import org.elasticsearch.rest.action.RestToXContentListener;
import org.elasticsearch.tasks.Task;
import org.elasticsearch.transport.TransportService;
import org.elasticsearch.xcontent.ToXContentObject;
import org.elasticsearch.xcontent.XContentBuilder;

/**
 * GET / and HEAD / with the node's banner, in place of the engine's own
 * module for them, which is not published as a jar. The answer is made by a
 * transport action of the real one's name, cluster:monitor/main, so that
 * security authorizes it as on a real node: only a user or key with the
 * cluster privilege monitor (or manage, all) gets it; anyone else logged in
 * gets 403.
 */
public final class RootEndpoint extends Plugin implements ActionPlugin {
  public static final ActionType<Banner> MAIN = new ActionType<>("cluster:monitor/main");

  public static final class MainRequest extends ActionRequest {
    public MainRequest() {}

    public MainRequest(StreamInput in) throws IOException {
      super(in);
    }

    @Override
    public ActionRequestValidationException validate() {
      return null;
    }
  }

  public static final class Banner extends ActionResponse implements ToXContentObject {
    private final String node;
    private final String cluster;
    private final String clusterUuid;

    Banner(String node, String cluster, String clusterUuid) {
      this.node = node;
      this.cluster = cluster;
      this.clusterUuid = clusterUuid;
    }

    @Override
    public void writeTo(StreamOutput out) throws IOException {
      out.writeString(node);
      out.writeString(cluster);
      out.writeString(clusterUuid);
    }

    @Override
    public XContentBuilder toXContent(XContentBuilder b, Params params) throws IOException {
      Build build = Build.current();
      b.startObject();
      b.field("name", node);
      b.field("cluster_name", cluster);
      b.field("cluster_uuid", clusterUuid);
      b.startObject("version")
          .field("number", build.qualifiedVersion())
          .field("build_flavor", build.flavor())
          .field("build_type", build.type().displayName())
          .field("build_hash", build.hash())
          .field("build_date", build.date())
          .field("build_snapshot", build.isSnapshot())
          .field("lucene_version", IndexVersion.current().luceneVersion().toString())
          .field("minimum_wire_compatibility_version", build.minWireCompatVersion())
          .field("minimum_index_compatibility_version", build.minIndexCompatVersion())
          .endObject();
      b.field("tagline", "You Know, for Search");
      return b.endObject();
    }
  }

  public static final class TransportMain extends HandledTransportAction<MainRequest, Banner> {
    private final ClusterService clusterService;

    @Inject
    public TransportMain(TransportService transport, ActionFilters filters,
        ClusterService clusterService) {
      super(MAIN.name(), transport, filters, MainRequest::new, EsExecutors.DIRECT_EXECUTOR_SERVICE);
      this.clusterService = clusterService;
    }

    @Override
    protected void doExecute(Task task, MainRequest request, ActionListener<Banner> listener) {
      ClusterState state = clusterService.state();
      listener.onResponse(new Banner(clusterService.localNode().getName(),
          state.getClusterName().value(), state.metadata().clusterUUID()));
    }
  }

  static final class RestMain extends BaseRestHandler {
    @Override
    public String getName() {
      return "main_action";
    }

    @Override
    public List<Route> routes() {
      return List.of(new Route(RestRequest.Method.GET, "/"),
          new Route(RestRequest.Method.HEAD, "/"));
    }

    @Override
    protected RestChannelConsumer prepareRequest(RestRequest request, NodeClient client) {
      return channel -> client.execute(MAIN, new MainRequest(), new RestToXContentListener<>(channel));
    }
  }

  @Override
  public Collection<ActionHandler<? extends ActionRequest, ? extends ActionResponse>> getActions() {
    return List.of(new ActionHandler<>(MAIN, TransportMain.class));
  }

  @Override
  public Collection<RestHandler> getRestHandlers(Settings settings, NamedWriteableRegistry registry,
      RestController controller, ClusterSettings clusterSettings,
      IndexScopedSettings indexScopedSettings, SettingsFilter settingsFilter,
      IndexNameExpressionResolver resolver, Supplier<DiscoveryNodes> nodes,
      Predicate<NodeFeature> features) {
    return List.of(new RestMain());
  }
}

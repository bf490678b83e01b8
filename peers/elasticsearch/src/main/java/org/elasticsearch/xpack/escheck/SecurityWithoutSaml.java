package org.elasticsearch.xpack.escheck;

import java.util.Collection;
import java.util.List;
import java.util.function.Predicate;
import java.util.function.Supplier;

import org.elasticsearch.action.ActionRequest;
import org.elasticsearch.action.ActionResponse;
import org.elasticsearch.cluster.metadata.IndexNameExpressionResolver;
import org.elasticsearch.cluster.node.DiscoveryNodes;
import org.elasticsearch.common.io.stream.NamedWriteableRegistry;
import org.elasticsearch.common.settings.ClusterSettings;
import org.elasticsearch.common.settings.IndexScopedSettings;
import org.elasticsearch.common.settings.Settings;
import org.elasticsearch.common.settings.SettingsFilter;
import org.elasticsearch.features.NodeFeature;
import org.elasticsearch.rest.RestController;
import org.elasticsearch.rest.RestHandler;
import org.elasticsearch.xpack.security.Security;

/**
 * Security without the SAML realm's actions and endpoints: their classes
 * need OpenSAML, which is not published with the rest. Security installs
 * the REST interceptor (authentication of every request) only for a plugin
 * in this package tree, hence its place.
 */
public final class SecurityWithoutSaml extends Security {
  public SecurityWithoutSaml(Settings settings) {
    super(settings);
  }

  private static boolean saml(Object o) {
    return o.getClass().getName().toLowerCase().contains("saml");
  }

  @Override
  public List<ActionHandler<? extends ActionRequest, ? extends ActionResponse>> getActions() {
    return super.getActions().stream()
        .filter(h -> !h.getTransportAction().getName().toLowerCase().contains("saml"))
        .toList();
  }

  @Override
  public List<RestHandler> getRestHandlers(Settings settings, NamedWriteableRegistry registry,
      RestController controller, ClusterSettings clusterSettings,
      IndexScopedSettings indexScopedSettings, SettingsFilter settingsFilter,
      IndexNameExpressionResolver resolver, Supplier<DiscoveryNodes> nodes,
      Predicate<NodeFeature> features) {
    return super.getRestHandlers(settings, registry, controller, clusterSettings,
        indexScopedSettings, settingsFilter, resolver, nodes, features)
        .stream().filter(h -> !saml(h)).toList();
  }
}

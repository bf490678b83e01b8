package org.elasticsearch.node;

import java.util.Collection;

import org.elasticsearch.cluster.service.ClusterService;
import org.elasticsearch.env.Environment;
import org.elasticsearch.plugins.ClasspathPluginsService;
import org.elasticsearch.plugins.Plugin;
import org.elasticsearch.plugins.PluginsLoader;
import org.elasticsearch.plugins.PluginsService;

/**
 * A node whose plugins come from the class path. The node's construction
 * and its service provider are package-private, hence this package.
 */
public final class ClasspathNode extends Node {
  public ClasspathNode(Environment env, Collection<Class<? extends Plugin>> plugins) {
    super(NodeConstruction.prepareConstruction(env, null, new NodeServiceProvider() {
      @Override
      PluginsService newPluginService(Environment e, PluginsLoader loader) {
        return new ClasspathPluginsService(e, plugins);
      }
    }, true));
  }

  @Override
  protected void configureNodeAndClusterIdStateListener(ClusterService clusterService) {
    // The node-id log listener needs the server's own log4j set-up.
  }
}

package org.elasticsearch.plugins;

import java.util.ArrayList;
import java.util.Collection;
import java.util.List;
import java.util.Map;
import java.util.ServiceLoader;
import java.util.Set;

import org.elasticsearch.Build;
import org.elasticsearch.action.admin.cluster.node.info.PluginsAndModules;
import org.elasticsearch.env.Environment;

/**
 * The node's plugins, loaded from this JVM's class path instead of from
 * plugin directories (there is no distribution here, only the released
 * jars). Lives in this package for the plugin loader's package-private parts.
 */
public final class ClasspathPluginsService extends PluginsService {
  private final List<LoadedPlugin> loaded;

  public ClasspathPluginsService(Environment env, Collection<Class<? extends Plugin>> classes) {
    super(env.settings(), env.configDir(), new PluginsLoader(Set.of(), Set.of(), Map.of()));
    List<LoadedPlugin> out = new ArrayList<>();
    for (Class<? extends Plugin> c : classes) {
      Plugin plugin = loadPlugin(c, env.settings(), env.configDir());
      PluginDescriptor d = new PluginDescriptor(c.getName(), "from the class path", "NA",
          Build.current().version(), Integer.toString(Runtime.version().feature()), c.getName(),
          null, List.of(), false, false, false, false);
      out.add(new LoadedPlugin(d, plugin, c.getClassLoader()));
    }
    loadExtensions(out);
    loaded = List.copyOf(out);
  }

  @Override
  protected List<LoadedPlugin> plugins() {
    return loaded;
  }

  @Override
  public PluginsAndModules info() {
    return new PluginsAndModules(
        loaded.stream().map(p -> new PluginRuntimeInfo(p.descriptor())).toList(), List.of());
  }

  // Every plugin shares one class loader here, so each provider is found
  // once, by its class. A provider made for a plugin (a constructor taking
  // it) gets that plugin, as from the plugin's own layer on a real node.
  @Override
  public <T> List<? extends T> loadServiceProviders(Class<T> service) {
    List<T> out = new ArrayList<>();
    ServiceLoader.load(service, ClasspathPluginsService.class.getClassLoader()).stream()
        .map(ServiceLoader.Provider::type).distinct()
        .forEach(type -> out.add(service.cast(instantiate(type))));
    return out;
  }

  private Object instantiate(Class<?> provider) {
    try {
      for (var ctor : provider.getConstructors()) {
        if (ctor.getParameterCount() != 1) continue;
        for (LoadedPlugin p : loaded) {
          if (ctor.getParameterTypes()[0].isInstance(p.instance())) {
            return ctor.newInstance(p.instance());
          }
        }
      }
      return provider.getConstructor().newInstance();
    } catch (ReflectiveOperationException e) {
      throw new IllegalStateException("cannot make the service provider " + provider.getName(), e);
    }
  }
}

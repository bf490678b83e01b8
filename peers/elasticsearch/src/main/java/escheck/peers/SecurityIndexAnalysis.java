package escheck.peers;

import java.io.IOException;
import java.util.List;
import java.util.Map;
import java.util.regex.Pattern;

import org.apache.lucene.analysis.CharArraySet;
import org.apache.lucene.analysis.TokenFilter;
import org.apache.lucene.analysis.TokenStream;
import org.apache.lucene.analysis.email.UAX29URLEmailTokenizer;
import org.apache.lucene.analysis.miscellaneous.RemoveDuplicatesTokenFilter;
import org.apache.lucene.analysis.pattern.PatternCaptureGroupTokenFilter;
import org.apache.lucene.analysis.tokenattributes.CharTermAttribute;
import org.elasticsearch.index.analysis.AbstractTokenFilterFactory;
import org.elasticsearch.index.analysis.TokenFilterFactory;
import org.elasticsearch.index.analysis.TokenizerFactory;
import org.elasticsearch.indices.analysis.AnalysisModule.AnalysisProvider;
import org.elasticsearch.plugins.AnalysisPlugin;
import org.elasticsearch.plugins.Plugin;

/**
 * The three analysis parts the security index's mapping names (its e-mail
 * analyzer), made from Lucene's classes: the engine's own module for them
 * is not published as a jar, and without them security cannot create its
 * index, so no user, role or API key could be stored.
 */
public final class SecurityIndexAnalysis extends Plugin implements AnalysisPlugin {
  @Override
  public Map<String, AnalysisProvider<TokenFilterFactory>> getTokenFilters() {
    return Map.of(
        "pattern_capture", AnalysisPlugin.requiresAnalysisSettings((index, env, name, s) -> {
          List<String> regexes = s.getAsList("patterns");
          Pattern[] patterns = regexes.stream().map(Pattern::compile).toArray(Pattern[]::new);
          boolean preserve = s.getAsBoolean("preserve_original", true);
          return new AbstractTokenFilterFactory(name, s) {
            @Override
            public TokenStream create(TokenStream in) {
              return new PatternCaptureGroupTokenFilter(in, preserve, patterns);
            }
          };
        }),
        "unique", (index, env, name, s) -> {
          boolean samePosition = s.getAsBoolean("only_on_same_position", false);
          return new AbstractTokenFilterFactory(name, s) {
            @Override
            public TokenStream create(TokenStream in) {
              return samePosition ? new RemoveDuplicatesTokenFilter(in) : new Unique(in);
            }
          };
        });
  }

  @Override
  public Map<String, AnalysisProvider<TokenizerFactory>> getTokenizers() {
    return Map.of("uax_url_email", (index, env, name, s) -> {
      int maxLength = s.getAsInt("max_token_length", 255);
      return TokenizerFactory.newFactory(name, () -> {
        UAX29URLEmailTokenizer t = new UAX29URLEmailTokenizer();
        t.setMaxTokenLength(maxLength);
        return t;
      });
    });
  }

  /** Drops every token whose text came earlier in the stream. */
  static final class Unique extends TokenFilter {
    private final CharTermAttribute term = addAttribute(CharTermAttribute.class);
    private final CharArraySet seen = new CharArraySet(8, false);

    Unique(TokenStream in) {
      super(in);
    }

    @Override
    public boolean incrementToken() throws IOException {
      while (input.incrementToken()) {
        if (seen.add(term.toString())) return true;
      }
      return false;
    }

    @Override
    public void reset() throws IOException {
      super.reset();
      seen.clear();
    }
  }
}

// Runs before the inline script of test.html, which the page's policy must refuse.
window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => window.violations.push(e.violatedDirective));
